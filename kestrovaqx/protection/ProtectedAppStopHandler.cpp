#include "kestrovaqx/protection/ProtectedAppStopHandler.h"

#include "common/ErrorReporting.h"
#include "common/GenericTask.h"
#include "common/SCException.h"
#include "common/Scheduler.h"
#include "common/StringHelpers.h"
#include "kestrovaqx/protection/ApplicationProtectionMgr.h"

namespace {

// The scheduler's task of a wait, which keeps its handler alive. The manager may
// drop a handler on one thread while the wait thread, having found the process
// ended, is about to run it: the removal only takes effect before the wait
// thread's next wait, so the handler must live as long as the task does.
class CProcessWaitTask final : public CGenericTask {
public:
    CProcessWaitTask(plat::sync::HANDLE process, std::u16string name, std::shared_ptr<IQWTask> work)
        : CGenericTask(process, std::move(name), work.get()), m_work(std::move(work))
    {
    }

private:
    std::shared_ptr<IQWTask> m_work;
};

} // namespace

CProtectedAppStopHandler::~CProtectedAppStopHandler()
{
    try {
        ReleaseTask();
    } catch (...) {
    }
}

void CProtectedAppStopHandler::ScheduleTask(CApplicationProtectionMgr* listener, CScheduler* scheduler,
                                            DWORD processId)
{
    if (scheduler == nullptr)
        ThrowSanityFailure(QX_HERE, u"CProtectedAppStopHandler::ScheduleTask failed: passed a NULL scheduler object.");
    m_listener = listener;
    m_scheduler = scheduler;
    plat::sync::UniqueHandle process(plat::sync::OpenProcess(processId));
    if (!process) {
        Log(qxlog::Error(), u"CProtectedAppStopHandler::ScheduleTask failed: The input process ID= {0:%li} is not valid.",
            static_cast<std::int32_t>(processId));
        return;
    }
    m_processId = processId;
    m_process = std::move(process);
    try {
        m_taskId = scheduler->RegisterTask(
            std::make_shared<CProcessWaitTask>(m_process.get(), u"WAIT_FOR_PROC_" + UIntToString(processId), shared_from_this()));
    } catch (const CSCException& e) {
        Log(qxlog::Warn(), u"No wait for the end of protected process {0:%u} ({1:%s}); the periodic check watches it.",
            processId, e.GetMessage());
        m_process.reset();
    }
}

void CProtectedAppStopHandler::ReleaseTask()
{
    if (m_taskId != 0 && m_scheduler != nullptr) m_scheduler->RemoveTask(m_taskId);
    m_taskId = 0;
    m_process.reset();
}

void CProtectedAppStopHandler::DoIt()
{
    CApplicationProtectionMgr* listener = m_listener;
    const DWORD processId = m_processId;
    Log(qxlog::Info(), u"Received notification that a protected application with PID {0:%u} stopped.", processId);
    if (listener != nullptr) listener->OnProtectedAppStop(processId);
}
