#pragma once
// The part of the scheduler that keeps Task Scheduler work items, as the
// monitoring and store manager needs it. The service hands over its CScheduler
// (through CSchedulerWorkItems); tests hand over a fake that records the calls
// and can fail them.
#include <cstdint>
#include <string>

#include "common/QWTask.h"
#include "common/TaskSchedule.h"

class CScheduler;

class IWorkItemScheduler {
public:
    virtual ~IWorkItemScheduler() = default;
    // The new work item's id; a failure raises CSCException.
    virtual std::int32_t AddTask(const TaskSchedule& schedule, IQWTask* work, const std::u16string& name) = 0;
    virtual void RemoveTask(std::int32_t id) = 0;
    // Deletes the work items of that name that no registered task holds.
    virtual void CleanupOrphanedTasks(const std::u16string& prefix) = 0;
};

// The process's scheduler behind the interface; the scheduler is not owned.
class CSchedulerWorkItems final : public IWorkItemScheduler {
public:
    explicit CSchedulerWorkItems(CScheduler& scheduler) noexcept : m_scheduler(scheduler) {}

    std::int32_t AddTask(const TaskSchedule& schedule, IQWTask* work, const std::u16string& name) override;
    void RemoveTask(std::int32_t id) override;
    void CleanupOrphanedTasks(const std::u16string& prefix) override;

    CScheduler& GetScheduler() const noexcept { return m_scheduler; }

private:
    CScheduler& m_scheduler;
};
