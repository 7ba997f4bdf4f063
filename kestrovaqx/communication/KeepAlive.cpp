#include "kestrovaqx/communication/KeepAlive.h"

#include "common/ErrorReporting.h"
#include "common/InternalScheduledTask.h"
#include "common/SCException.h"
#include "common/Scheduler.h"
#include "platform/sync/Sync.h"
#include "kestrovaqx/communication/Kestrova4Communication.h"

void CKeepAliveTask::DoIt()
{
    Log(qxlog::Info(), u"Executing keep alive task.");
    m_communication.Ping();
}

void CKestrova4Communication::Ping() { m_proxy.Ping(); }

CScheduler* CKestrova4Communication::Scheduler() { return m_scheduler ? m_scheduler : CScheduler::GetInstance(); }

void CKestrova4Communication::OnKeepAliveSettingsChange(std::int32_t interval)
{
    CTraceScope trace(u"CKestrova4Communication::OnKeepAliveSettingsChange");
    std::lock_guard lock(m_keepAliveMutex);
    // The configuration manager keeps its listeners: a notice after the stop
    // must not put back a task that runs this object.
    if (m_keepAliveClosed) return;
    // A timer re-armed with no interval would ping without pause.
    const std::int32_t seconds = interval > 0 ? interval : 0;
    CScheduler* scheduler = Scheduler();
    if (scheduler == nullptr) {
        Log(qxlog::Error(), u"Error adding keep-alive task");
        return;
    }
    const std::int32_t id = m_keepAliveTaskId.load();
    if (id != 0) {
        const auto task = std::dynamic_pointer_cast<CInternalScheduledTask>(scheduler->GetTask(id));
        if (!task) {
            Log(qxlog::Error(), u"Could not find ping task with id {0:%d}", id);
            return;
        }
        task->SetInterval(seconds);
        // No interval leaves the armed timer as it is: without this it would
        // still ping once more.
        if (seconds == 0 && task->GetEventHandle() != nullptr) plat::sync::CancelWaitableTimer(task->GetEventHandle());
        return;
    }
    std::int32_t added = 0;
    try {
        added = scheduler->AddInternalTask(seconds, &m_keepAliveTask, u"KeepAliveTask");
    } catch (const CSCException& e) {
        Log(qxlog::Error(), u"Could not add the keep-alive task: {0:%s}", e.GetMessage());
    }
    if (added == 0) {
        Log(qxlog::Error(), u"Error adding keep-alive task");
        return;
    }
    m_keepAliveTaskId.store(added);
}

void CKestrova4Communication::RemoveKeepAliveTask()
{
    std::int32_t id = 0;
    {
        std::lock_guard lock(m_keepAliveMutex);
        m_keepAliveClosed = true;
        id = m_keepAliveTaskId.exchange(0);
    }
    if (id == 0) return;
    // The task is part of this object: the removal only queues it, so wait
    // until the scheduler has dropped it and no ping runs any more.
    if (CScheduler* scheduler = Scheduler()) {
        scheduler->RemoveTask(id);
        if (!scheduler->AwaitIdle()) Log(qxlog::Warn(), u"The scheduler did not drop the keep-alive task in time.");
    }
}

void CKestrova4Communication::OpenKeepAlive()
{
    std::lock_guard lock(m_keepAliveMutex);
    m_keepAliveClosed = false;
}
