#pragma once
// The process-wide scheduler: every registered task owns a wait handle, and one
// wait thread waits on all of them at once and runs the signalled task's work on
// itself, one task at a time, without the scheduler's lock (so a task's work may
// register and remove tasks, its own included).
//
// Ids start at 1, come from one counter for all kinds and are never reused.
// The wait has no time-out: the thread sleeps until a task's handle is signalled,
// and registering, removing and stopping wake it (the scheduler's own control
// event is one of the handles), so a change takes effect at once. A task whose work throws is logged and stays registered; a
// task whose handle can no longer be waited on is removed with an error log; the
// wait thread runs until Stop. A handle that stays signalled does not starve the
// others: each wait starts its scan after the task that ran last.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/BaseTask.h"
#include "common/CriticalSectionLock.h"
#include "common/QWTask.h"
#include "common/QXLog.h"
#include "common/TaskSchedule.h"
#include "common/WorkItemRuns.h"
#include "platform/base/Clock.h"
#include "platform/base/HangGuard.h"
#include "platform/registry/Registry.h"
#include "platform/sync/Sync.h"

class CScheduler {
public:
    // One handle of the wait is the scheduler's own control event.
    static constexpr std::size_t kMaxTasks = plat::sync::MAXIMUM_WAIT_OBJECTS - 1;

    // Tests make their own scheduler with a manual clock and call Init.
    explicit CScheduler(const plat::IClock& clock = plat::Clock());
    virtual ~CScheduler();
    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    // name: the installation folder (the work-item kind finds its trigger program there).
    static void InitInstance(const std::u16string& name);
    // Raises a sanity failure before InitInstance.
    static CScheduler* GetInstance();
    void Init(const std::u16string& name);
    const std::u16string& GetName() const noexcept { return m_name; }

    // Runs the work every intervalSeconds on a timer; 0 when the task could not be added.
    std::int32_t AddInternalTask(std::int32_t intervalSeconds, IQWTask* work, const std::u16string& name);
    // Runs the work whenever the handle is signalled. The task keeps its own
    // reference to the handle's object.
    std::int32_t AddGenericTask(plat::sync::HANDLE waitHandle, const std::u16string& name, IQWTask* work);
    // Runs the work after every change of root\subKey (created when missing).
    std::int32_t AddRegistryChangeTask(IQWTask* work, const std::u16string& name, HKEY rootKey,
                                       const std::u16string& subKey, bool watchSubtree, DWORD notifyFilter);
    // Registers a scheduler-side task of any kind (the work-item kind comes in
    // through here): gives it the next id (SetTaskId), enters it in the tables
    // and makes sure the wait thread runs. A CSCException from SetTaskId, a task
    // without a wait handle, or a full table raise CSCException and leave the
    // task out.
    std::int32_t RegisterTask(std::shared_ptr<IBaseTask> task);

    // Registers a Windows Task Scheduler work item (a CScheduledTask) that starts
    // the trigger program in the installation folder (the scheduler's name) at the
    // schedule's times. Refuses (CSCException) a trigger program whose path is not
    // absolute or whose folder others can write; a CSCException from creating the
    // work item reaches the caller too.
    std::int32_t AddTask(const TaskSchedule& schedule, IQWTask* work, const std::u16string& name);
    // The same, with the work owned together with the task and its runs: the
    // caller may drop its reference while a run is in progress.
    std::int32_t AddTask(const TaskSchedule& schedule, std::shared_ptr<IQWTask> work, const std::u16string& name);
    // Deletes the work items named the prefix, a blank and an id that belong to no
    // registered work item of that prefix (left behind by an earlier process).
    void CleanupOrphanedTasks(const std::u16string& prefix);
    // Whether the task is registered and not queued for removal.
    bool IsTaskRegistered(std::int32_t id);
    // The threads on which work items run; Shutdown waits for them (bounded).
    CWorkItemRuns& GetWorkItemRuns() { return m_workItemRuns; }
    // How long Shutdown waits for running work items.
    static constexpr DWORD kWorkItemRunWaitMs = 30000;

    // Queues the removal; the wait thread destroys the task before its next wait.
    void RemoveTask(std::int32_t id);
    std::shared_ptr<IBaseTask> GetTask(std::int32_t id);
    void OnResume();
    // Ends the wait thread and waits for it (for a running work to return),
    // unless called from a task's own work on the wait thread.
    void Stop();
    // Stop, then destroys every task.
    void Shutdown();

    // For tests: returns once the wait thread, after this call, has found no
    // task's handle signalled (every work that was due has run and the thread is
    // back asleep), or is not running; false after the real time-out.
    bool AwaitIdle(std::chrono::milliseconds timeout = plat::testing::kHangGuard);

private:
    void EnsureWaitThread();
    void WaitThreadMain();
    bool LeaveWhenStopped();
    void StopWaitThread(bool shuttingDown);
    // Removes the tasks whose handles break the wait; false when none did.
    bool RemoveBrokenTasks(const std::vector<plat::sync::HANDLE>& handles);
    void Pause(DWORD milliseconds);
    bool IsWaitThread() const;
    void Wake();

    const plat::IClock& m_clock;
    std::u16string m_name;
    std::map<std::int32_t, std::shared_ptr<IBaseTask>> m_tasks;
    std::list<std::int32_t> m_removals;
    std::map<plat::sync::HANDLE, std::shared_ptr<IBaseTask>> m_tasksByHandle;
    CCriticalSection m_cs;
    // Whether the wait thread should run, and whether it is still in its loop.
    bool m_waitThreadRunning = false;
    bool m_waitThreadActive = false;
    bool m_shuttingDown = false;
    std::condition_variable_any m_waitThreadChanged;
    std::mutex m_pauseMutex;
    std::condition_variable m_pauseCv;
    std::thread m_waitThread;
    plat::sync::UniqueHandle m_controlEvent;
    bool m_initialised = false;
    std::int32_t m_idCounter = 0;
    // The task that ran last; the next wait scans from the one after it.
    std::int32_t m_lastRunId = 0;
    // AwaitIdle's requests, and the last one the wait thread answered.
    std::uint64_t m_idleAsked = 0;
    std::uint64_t m_idleAnswered = 0;
    std::condition_variable_any m_idleChanged;
    // Last, so it goes first: its destructor waits for runs that still use the rest.
    CWorkItemRuns m_workItemRuns;

    QX_CLASS_LOGGER("Scheduler.CScheduler")
};
