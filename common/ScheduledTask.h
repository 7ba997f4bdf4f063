#pragma once
// A task that Windows Task Scheduler starts: its work item runs the trigger
// program Jostlet at the schedule's days and times, Jostlet sets the task's named
// event, and the scheduler's wait thread calls Execute, which runs the rest on a
// thread of its own: it checks that the start is near a scheduled time, asks the
// work (Prompt) whether to run now, postpone by some hours or skip, and acts on the
// answer.
//
// A run holds shared ownership of its task, so removing the task (or shutting the
// scheduler down) while Prompt waits for the users is safe; a task removed by then
// does not act on the answer. A start that comes while a run of the same task is
// still in progress is skipped.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/BaseTask.h"
#include "common/CriticalSectionLock.h"
#include "common/QWTask.h"
#include "common/QXLog.h"
#include "common/TaskSchedule.h"
#include "platform/base/Clock.h"
#include "platform/nls/SystemTime.h"
#include "platform/sync/Sync.h"

class CScheduler;

class CScheduledTask : public IBaseTask, public std::enable_shared_from_this<CScheduledTask> {
public:
    inline static constexpr const char16_t* kComment = u"Kestrova Task -  do not remove!";
    inline static constexpr const char16_t* kEventPrefix = u"QW_SCHED_TASK_";
    // A start this close to a scheduled time (either side) is run; others are skipped.
    inline static constexpr std::int64_t kRunWindowMs = 300000;

    // Copies all; no Task Scheduler call. The scheduler outlives every run of the task.
    // The task and each of its runs share the work, so a run that is still asking
    // the users keeps it alive after its owner has dropped it.
    CScheduledTask(CScheduler* scheduler, std::u16string installFolder, const TaskSchedule& schedule,
                   std::shared_ptr<IQWTask> work, std::u16string name, const plat::IClock& clock = plat::Clock());
    // Deletes the work item and closes the event.
    ~CScheduledTask() override;

    std::int32_t GetTaskId() const override { return m_id; }
    // Names the work item and the event after the id, creates the event (exclusively,
    // owner-only) and the work item; raises CSCException on failure.
    void SetTaskId(std::int32_t id) override;
    plat::sync::HANDLE GetEventHandle() const override { return m_event.get(); }
    // The event name.
    std::u16string GetName() const override { return m_eventName; }
    // Starts a run on a thread of its own.
    void Execute() override;
    void OnResume() override {}

    // The name given to AddTask (the work item name's prefix) and the work item's name.
    const std::u16string& GetBaseName() const { return m_baseName; }
    const std::u16string& GetWorkItemName() const { return m_workItemName; }

    // Deletes the work items named the prefix, a blank and a number that is not in ids.
    static void CleanupTasks(const std::u16string& prefix, const std::vector<std::int32_t>& ids,
                             const plat::IClock& clock = plat::Clock());
    // The program a work item starts: the installation folder, "bin", "Jostlet".
    static std::u16string TriggerProgramPath(const std::u16string& installFolder);
    // Raises CSCException (after an error log) unless the trigger program's path is
    // absolute, its folder is owned by this account or root and writable by its
    // owner only, and the program, when it is there, is a regular file (no
    // symbolic link) that passes the same test.
    static void CheckTriggerProgram(const std::u16string& installFolder);

    // The latest (before) or earliest (after) scheduled time at or before / at or
    // after the reference, both local times.
    SYSTEMTIME ClosestScheduledTime(const SYSTEMTIME& reference, bool before) const;

private:
    void CreateTask();
    void ExecuteTask();
    void Postpone(std::int32_t hours, FILETIME now);
    HRESULT GetMostRecentRunTime(SYSTEMTIME& time);
    HRESULT GetNextRunTime(SYSTEMTIME& time);
    void SetNextRunTime(const SYSTEMTIME& time);
    static void EnsureSchedulerServiceRunning();
    static void DeleteWorkItem(const std::u16string& name, const plat::IClock& clock);

    CScheduler* m_scheduler;
    std::int32_t m_id = 0;
    TaskSchedule m_schedule;
    std::shared_ptr<IQWTask> m_work;
    SYSTEMTIME m_postponed; // unset while its year is 0
    plat::sync::UniqueHandle m_event;
    std::u16string m_eventName;
    std::u16string m_workItemName;
    std::u16string m_workItemFileName;
    CCriticalSection m_cs;
    std::u16string m_installFolder;
    std::u16string m_baseName;
    const plat::IClock& m_clock;
    std::atomic<bool> m_runInProgress{false};

    QX_CLASS_LOGGER("Scheduler.ScheduledTask")
};
