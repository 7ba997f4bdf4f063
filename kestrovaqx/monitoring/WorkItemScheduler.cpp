#include "kestrovaqx/monitoring/WorkItemScheduler.h"

#include "common/Scheduler.h"

std::int32_t CSchedulerWorkItems::AddTask(const TaskSchedule& schedule, IQWTask* work, const std::u16string& name)
{
    return m_scheduler.AddTask(schedule, work, name);
}

void CSchedulerWorkItems::RemoveTask(std::int32_t id) { m_scheduler.RemoveTask(id); }

void CSchedulerWorkItems::CleanupOrphanedTasks(const std::u16string& prefix) { m_scheduler.CleanupOrphanedTasks(prefix); }
