#include "common/InternalScheduledTask.h"

#include <exception>

#include "common/ErrorReporting.h"
#include "common/SCException.h"

CInternalScheduledTask::CInternalScheduledTask(IQWTask* work, std::int32_t intervalSeconds,
                                               const plat::IClock& clock)
    : m_work(work), m_interval(intervalSeconds)
{
    plat::sync::HANDLE timer = plat::sync::CreateWaitableTimer(false, clock);
    if (timer == nullptr) {
        Log(qxlog::Error(), u"CInternalScheduledTask::CInternalScheduledTask - CreateWaitableTimer failed");
    } else {
        SetEventHandle(timer);
    }
    if (m_work == nullptr) Log(qxlog::Error(), u"CInternalScheduledTask::CInternalScheduledTask - m_pTask is null");
}

void CInternalScheduledTask::SetTaskId(std::int32_t id)
{
    CBaseTask::SetTaskId(id);
    Arm();
}

void CInternalScheduledTask::Arm()
{
    std::int32_t interval = m_interval;
    if (interval <= 0 || GetEventHandle() == nullptr) return;
    std::int64_t due = -static_cast<std::int64_t>(interval) * static_cast<std::int64_t>(plat::kTicksPerSecond);
    if (!plat::sync::SetWaitableTimer(GetEventHandle(), due, 0)) {
        LogOSErrorA(QX_HERE, plat::GetLastError(), "SetWaitableTimer");
    }
}

void CInternalScheduledTask::RunWork()
{
    if (m_work == nullptr) {
        Log(qxlog::Error(), u"m_pTask is null");
        return;
    }
    // Whatever the work does, the task stays armed.
    try {
        m_work->DoIt();
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Task {0:%s} (id {1:%d}) failed with an exception.", GetName(), GetTaskId());
    } catch (const CSCException& e) {
        Log(qxlog::Error(), u"Task {0:%s} (id {1:%d}) failed: {2:%s}", GetName(), GetTaskId(), e.GetMessage());
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr, u"Task {0:%s} (id {1:%d}) failed with an exception.", GetName(),
                           GetTaskId());
    }
}

void CInternalScheduledTask::Execute()
{
    Log(qxlog::Debug(), u"CInternalScheduledTask:: Execute IQWTask::DoIt here.");
    RunWork();
    Arm();
}

void CInternalScheduledTask::SetInterval(std::int32_t seconds)
{
    if (m_interval.exchange(seconds) == seconds) return;
    if (seconds == 0) return;
    if (GetEventHandle() != nullptr) plat::sync::CancelWaitableTimer(GetEventHandle());
    RunWork();
    Arm();
}
