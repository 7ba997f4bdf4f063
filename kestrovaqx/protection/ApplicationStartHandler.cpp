#include "kestrovaqx/protection/ApplicationStartHandler.h"

#include "common/ErrorReporting.h"
#include "common/InternalScheduledTask.h"
#include "common/Scheduler.h"
#include "kestrovaqx/protection/ApplicationProtectionMgr.h"

CApplicationStartHandler::~CApplicationStartHandler()
{
    try {
        ReleaseTask();
    } catch (...) {
    }
}

void CApplicationStartHandler::RescheduleTask(CApplicationProtectionMgr* listener, CScheduler* scheduler,
                                              std::int32_t intervalSeconds)
{
    // Written only when it changes: the wait thread reads it when the task runs.
    if (m_listener != listener) m_listener = listener;
    if (m_taskId != 0) {
        auto task = std::dynamic_pointer_cast<CInternalScheduledTask>(m_scheduler->GetTask(m_taskId));
        if (task && task->GetInterval() != intervalSeconds) task->SetInterval(intervalSeconds);
        return;
    }
    if (scheduler == nullptr) ThrowSanityFailureA(QX_HERE, "pScheduler is null");
    m_scheduler = scheduler;
    m_taskId = scheduler->AddInternalTask(intervalSeconds, this, u"POLL_FOR_PROTECTED_APPS");
}

void CApplicationStartHandler::ReleaseTask()
{
    if (m_taskId != 0 && m_scheduler != nullptr) m_scheduler->RemoveTask(m_taskId);
    m_taskId = 0;
}

void CApplicationStartHandler::DoIt()
{
    Log(qxlog::Debug(), u"Checking for protected applications that are running");
    if (m_listener != nullptr) m_listener->OnApplicationStart();
}
