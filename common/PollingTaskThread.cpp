#include "common/PollingTaskThread.h"

#include <algorithm>
#include <exception>

#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "platform/base/ScheduledPeriod.h"

CPollingTaskThread::CPollingTaskThread(CBackgroundThreadManagerImpl* manager, const plat::IClock& clock)
    : CBackgroundThread(u"Polling Task Thread", manager, clock)
{
}

CPollingTaskThread::~CPollingTaskThread()
{
    // Our list goes before ~CThread waits for the thread.
    if (!HasEnded()) {
        RequestStop();
        WaitForEnd(plat::sync::INFINITE);
    }
}

CPollingTaskThread* CPollingTaskThread::GetInstance()
{
    // Held here and by the manager until the process ends.
    static std::shared_ptr<CPollingTaskThread> instance = [] {
        auto thread = std::make_shared<CPollingTaskThread>();
        thread->Start();
        return thread;
    }();
    return instance.get();
}

void CPollingTaskThread::AddPollingTask(IPollingTask* task)
{
    if (task == nullptr) ThrowSanityFailure(QX_HERE, u"Passed a NULL task pointer.");
    CCriticalSectionLock lock(m_cs);
    m_tasks.push_back(task);
}

void CPollingTaskThread::RemovePollingTask(IPollingTask* task)
{
    CCriticalSectionLock lock(m_cs);
    auto it = std::find(m_tasks.begin(), m_tasks.end(), task);
    if (it != m_tasks.end()) m_tasks.erase(it);
}

bool CPollingTaskThread::DoWork()
{
    if (!SleepFor(static_cast<DWORD>(plat::ScheduledPeriod(std::chrono::milliseconds(kPassIntervalMs)).count())))
        return false;
    RunPass();
    return true;
}

void CPollingTaskThread::RunPass()
{
    // Held for the whole pass: adding or removing a task from another thread
    // waits for the pass to end.
    CCriticalSectionLock lock(m_cs);
    // A task may remove itself (or another) from its DoPolling; walk a copy and
    // skip what is gone.
    const std::vector<IPollingTask*> tasks = m_tasks;
    for (IPollingTask* task : tasks) {
        if (std::find(m_tasks.begin(), m_tasks.end(), task) == m_tasks.end()) continue;
        std::u16string name;
        try {
            name = task->GetName();
            std::uint64_t start = GetClock().Monotonic();
            task->DoPolling();
            std::uint64_t elapsed = (GetClock().Monotonic() - start) / plat::kTicksPerMillisecond;
            if (elapsed > 99) {
                LogGlobal(qxlog::Warn(), u"Task \"{0:%s}\" took {1:%u} milliseconds.", name,
                          static_cast<std::uint32_t>(elapsed));
            }
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"There was an exception thrown by task \"{0:%s}\".", name);
        } catch (...) {
            LogCaughtException(QX_HERE, nullptr, u"There was an exception thrown by task \"{0:%s}\".", name);
        }
    }
}
