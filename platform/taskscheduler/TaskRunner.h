#pragma once
// The runner: the part of the Task Scheduler that starts work items, standing in
// for the "Schedule" service. It runs on a thread of the process that owns it,
// which starts and stops it (a stopped runner is joined, never detached).
//
// At each look it starts every saved work item that has a trigger start in the
// wall-clock span since its previous look, once however many starts fell in it;
// starts before the runner started are not made up for, and a disabled item or
// trigger never starts. Between looks it sleeps. On the system clock it wakes for
// the next trigger start of any item (a timer on the wall clock, so a start due
// during a suspend comes at the resume, and a wall clock that is set makes it look
// again and re-arm), for a work item saved or deleted (a watch on the Tasks folder),
// for a child it started that ends, and for Stop. On any other clock (a test's
// ManualClock) it looks whenever that clock moves.
//
// A start records the time as the item's most recent run, and for an item that
// asks to wake the computer (TASK_FLAG_SYSTEM_REQUIRED) appends a line to the
// journal "Tasks/wake.journal"; the computer itself is never woken. A start runs
// the item's application (an absolute path) with its parameters split at blanks (a
// double-quoted part may hold blanks), in its working folder, through posix_spawn:
// no shell, the runner's environment. Children are reaped as they end.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/scm/Scm.h"
#include "platform/taskscheduler/TaskScheduler.h"

namespace plat {

class TaskRunner : public IServiceImplementation {
public:
    explicit TaskRunner(const IClock& clock = Clock());
    ~TaskRunner() override;
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Starts the thread; ERROR_SUCCESS, ERROR_SERVICE_ALREADY_RUNNING, or the code of
    // the failure to create it or what it waits on (the Tasks folder among them).
    DWORD Start();
    // Stops the thread and waits for it.
    void Stop();
    bool IsRunning() const;

    // For the service control manager (the runner attached as "Schedule").
    DWORD StartServiceImplementation() override { return Start(); }
    bool IsServiceRunning() const override { return IsRunning(); }

    // Starts the saved work item now, on the caller's thread, whether or not the
    // runner runs: S_OK, TS_E_WORK_ITEM_NOT_FOUND, or the failure to start it.
    HRESULT RunNow(std::u16string_view name);

    // Splits parameters as a start does.
    static std::vector<std::string> SplitParameters(std::u16string_view parameters);

    struct Launch {
        std::u16string name;
        FILETIME time = 0;
        HRESULT result = S_OK; // the failure to start, if any
        int pid = 0;
        int exitStatus = -1; // the child's exit code once reaped
    };
    // Every start so far, oldest first (for tests and the tool).
    std::vector<Launch> Launches();

    // For tests: the trigger start the thread sleeps until, as of its last look;
    // 0 when no item has one to come.
    FILETIME NextStart() const;

private:
    void ThreadMain();
    void WaitOnSystemClock();
    void WaitOnOtherClock();
    // Starts what came due since the previous look; the next start to come (0: none).
    FILETIME Pass();
    HRESULT LaunchItem(const std::u16string& canonical, FILETIME now, bool fromThread);
    void Reap();
    // Closes the process descriptors of children already reaped (all with everything).
    void CloseChildDescriptors(bool everything);
    // Watches the Tasks folder (made when missing); a Win32 code on failure.
    DWORD WatchFolder();
    // Reads the folder's changes; true when one concerns a work item.
    bool ReadFolderChanges();

    const IClock& m_clock;
    const bool m_systemClock;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::thread m_thread;
    bool m_running = false;
    bool m_stop = false;
    FILETIME m_lastPass = 0;
    FILETIME m_nextStart = 0;
    std::vector<Launch> m_launches;
    // Descriptors (pidfd) of children not reaped yet, by process id.
    std::map<int, int> m_childDescriptors;
    // Owned while the thread runs: an eventfd that Stop and a start from RunNow
    // signal, and on the system clock the timer and the folder watch.
    int m_wakeFd = -1;
    int m_timerFd = -1;
    int m_watchFd = -1;
    bool m_watching = false;
    // Serialises starts, so RunNow and the thread never interleave theirs.
    std::mutex m_launchMutex;
};

} // namespace plat
