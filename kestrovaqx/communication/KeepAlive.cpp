#include "kestrovaqx/communication/KeepAlive.h"

#include "common/ErrorReporting.h"
#include "common/InternalScheduledTask.h"
#include "common/SCException.h"
#include "common/Scheduler.h"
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
    // The task is part of this object: the scheduler must not run it after.
    const std::int32_t id = m_keepAliveTaskId.exchange(0);
    if (id == 0) return;
    if (CScheduler* scheduler = Scheduler()) scheduler->RemoveTask(id);
}
