#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/base/HangGuard.h"
#include "platform/base/Text.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/sync/Sync.h"

using namespace plat::sync;
using plat::kTicksPerMillisecond;
using plat::kTicksPerSecond;

namespace {

// A wait for what another thread or process does, bounded only against a hang.
constexpr DWORD kGuardMs = static_cast<DWORD>(plat::testing::kHangGuard.count());

// A fresh state root for the named objects of one test.
class TempRoot : public plat::testing::TempStateRoot {
public:
    std::string Run() const { return Path() + "/run"; }
};

// Starts a program with the arguments (argv[0] first) and this process's
// environment plus the extra entries; stdin from the descriptor when it is not
// -1, stdout to /dev/null. The pid, or -1.
pid_t Spawn(std::vector<std::string> args, int stdinFd = -1, std::vector<std::string> extraEnvironment = {})
{
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (auto& e : extraEnvironment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) ::posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The exit code, or -1 for a process that did not exit by itself.
int Reap(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs this test program again as another process that does one thing with a named
// object (see SyncOtherProcess below) in the current state root; its exit code.
int RunInOtherProcess(const std::string& action, const std::string& name)
{
    pid_t pid = Spawn({"/proc/self/exe", "--gtest_filter=SyncOtherProcess.DISABLED_Act",
                       "--gtest_also_run_disabled_tests"},
                      -1, {"SYNC_TEST_ACTION=" + action, "SYNC_TEST_NAME=" + name});
    return pid > 0 ? Reap(pid) : -1;
}

} // namespace

TEST(SyncEvents, ResetModesAndLowestIndex)
{
    std::size_t before = testhooks::OpenHandleCount();
    {
        UniqueHandle autoA(CreateEvent(false, true)), autoB(CreateEvent(false, true)), manual(CreateEvent(true, true));
        ASSERT_TRUE(autoA && autoB && manual);
        HANDLE all[] = {autoA.get(), autoB.get(), manual.get()};

        // The lowest signalled index wins; only that auto-reset event is consumed.
        EXPECT_EQ(WaitForMultipleObjects(3, all, 0), WAIT_OBJECT_0 + 0);
        EXPECT_EQ(WaitForMultipleObjects(3, all, 0), WAIT_OBJECT_0 + 1);
        // The manual-reset event stays signalled until reset.
        EXPECT_EQ(WaitForMultipleObjects(3, all, 0), WAIT_OBJECT_0 + 2);
        EXPECT_EQ(WaitForMultipleObjects(3, all, 0), WAIT_OBJECT_0 + 2);
        ASSERT_TRUE(ResetEvent(manual.get()));
        EXPECT_EQ(WaitForMultipleObjects(3, all, 0), WAIT_TIMEOUT);

        // Several sets before a wait wake it once.
        ASSERT_TRUE(SetEvent(autoB.get()));
        ASSERT_TRUE(SetEvent(autoB.get()));
        EXPECT_EQ(WaitForSingleObject(autoB.get(), 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(autoB.get(), 0), WAIT_TIMEOUT);

        // A set from another thread wakes a wait that has found nothing and blocked.
        const auto blocked = testhooks::WaitsBlocked();
        auto waiter = std::async(std::launch::async, [&] { return WaitForMultipleObjects(3, all, INFINITE); });
        const bool reachedWait = testhooks::AwaitWaitsBlocked(blocked + 1);
        ASSERT_TRUE(SetEvent(autoB.get()));
        EXPECT_TRUE(reachedWait);
        EXPECT_EQ(waiter.get(), WAIT_OBJECT_0 + 1);
    }
    EXPECT_EQ(testhooks::OpenHandleCount(), before);
}

TEST(SyncWait, TimeOutsFollowTheGivenClock)
{
    plat::ManualClock clock;
    UniqueHandle event(CreateEvent(false, false));
    // The wait takes its deadline before it first blocks; the clock moves after.
    auto waiter = std::async(std::launch::async, [&] { return WaitForSingleObject(event.get(), 1000, clock); });
    ASSERT_TRUE(testhooks::AwaitWaitsBlocked(testhooks::WaitsBlocked() + 1)) << "never waited";
    clock.Advance(999 * kTicksPerMillisecond);
    // Two more sleeps: the waiter has read the moved clock at least once and
    // waits on.
    const bool waitsOn = testhooks::AwaitWaitsBlocked(testhooks::WaitsBlocked() + 2);
    EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    clock.Advance(kTicksPerMillisecond);
    EXPECT_EQ(waiter.get(), WAIT_TIMEOUT);
    EXPECT_TRUE(waitsOn);
}

TEST(SyncWait, ExactlyTheHandleLimitIsWaitedOn)
{
    // One handle more is refused (BadHandlesAndArgumentsFail).
    std::vector<UniqueHandle> events;
    std::vector<HANDLE> handles;
    for (DWORD i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) {
        events.emplace_back(CreateEvent(false, false));
        ASSERT_TRUE(events.back()) << i << ": " << plat::GetLastError();
        handles.push_back(events.back().get());
    }
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles.data(), 0), WAIT_TIMEOUT);

    // The last object wakes a blocked wait: every one is watched.
    const auto blocked = testhooks::WaitsBlocked();
    auto waiter = std::async(std::launch::async,
                             [&] { return WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, handles.data(), INFINITE); });
    const bool reachedWait = testhooks::AwaitWaitsBlocked(blocked + 1);
    ASSERT_TRUE(SetEvent(handles.back()));
    EXPECT_TRUE(reachedWait);
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0 + MAXIMUM_WAIT_OBJECTS - 1);
}

TEST(SyncWait, BadHandlesAndArgumentsFail)
{
    UniqueHandle good(CreateEvent(true, true));
    HANDLE closed = CreateEvent(true, true);
    ASSERT_TRUE(CloseHandle(closed));
    EXPECT_FALSE(CloseHandle(closed));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(closed));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_HANDLE);

    struct Case {
        std::vector<HANDLE> handles;
        DWORD error;
    };
    const Case cases[] = {
        {{good.get(), closed}, ERROR_INVALID_HANDLE},
        {{nullptr}, ERROR_INVALID_HANDLE},
        {{}, ERROR_INVALID_PARAMETER},
        {std::vector<HANDLE>(MAXIMUM_WAIT_OBJECTS + 1, good.get()), ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        plat::SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(c.handles.size()), c.handles.data(), 0), WAIT_FAILED);
        EXPECT_EQ(plat::GetLastError(), c.error);
    }

    // A handle of the wrong kind is a bad handle for that call.
    UniqueHandle timer(CreateWaitableTimer(false));
    EXPECT_FALSE(SetEvent(timer.get()));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetWaitableTimer(good.get(), -1, 0));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_HANDLE);

    // Injected failures.
    ASSERT_TRUE(testhooks::InjectWaitFailure(good.get(), ERROR_ACCESS_DENIED));
    UniqueHandle duplicate(DuplicateHandle(good.get()));
    EXPECT_EQ(WaitForSingleObject(duplicate.get(), 0), WAIT_FAILED);
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(testhooks::InjectWaitFailure(good.get(), 0));
    EXPECT_EQ(WaitForSingleObject(duplicate.get(), 0), WAIT_OBJECT_0);
    testhooks::FailNextCreate(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CreateWaitableTimer(false), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    UniqueHandle after(CreateEvent(false, false));
    EXPECT_TRUE(after);
}

TEST(SyncHandles, DuplicateOutlivesTheOriginal)
{
    HANDLE original = CreateEvent(false, false);
    UniqueHandle copy(DuplicateHandle(original));
    ASSERT_TRUE(copy);
    ASSERT_TRUE(CloseHandle(original));
    EXPECT_EQ(WaitForSingleObject(original, 0), WAIT_FAILED);
    ASSERT_TRUE(SetEvent(copy.get()));
    EXPECT_EQ(WaitForSingleObject(copy.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(DuplicateHandle(original), nullptr);
}

TEST(SyncTimers, OneShotRelativeOnTheManualClock)
{
    plat::ManualClock clock;
    UniqueHandle autoTimer(CreateWaitableTimer(false, clock)), manualTimer(CreateWaitableTimer(true, clock));
    HANDLE both[] = {autoTimer.get(), manualTimer.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, clock), WAIT_TIMEOUT); // never set: not signalled

    ASSERT_TRUE(SetWaitableTimer(autoTimer.get(), -10 * static_cast<std::int64_t>(kTicksPerSecond), 0));
    ASSERT_TRUE(SetWaitableTimer(manualTimer.get(), -20 * static_cast<std::int64_t>(kTicksPerSecond), 0));
    clock.AdvanceSeconds(9);
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, clock), WAIT_TIMEOUT);

    // A blocked wait wakes when the clock passes the due time.
    const auto blocked = testhooks::WaitsBlocked();
    auto waiter = std::async(std::launch::async, [&] { return WaitForMultipleObjects(2, both, INFINITE, clock); });
    const bool reachedWait = testhooks::AwaitWaitsBlocked(blocked + 1);
    EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    clock.AdvanceSeconds(1);
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
    EXPECT_TRUE(reachedWait);
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, clock), WAIT_TIMEOUT); // one shot, consumed

    clock.AdvanceSeconds(10);
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, clock), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, clock), WAIT_OBJECT_0 + 1); // manual: stays signalled
    // Setting again clears the signal.
    ASSERT_TRUE(SetWaitableTimer(manualTimer.get(), -5 * static_cast<std::int64_t>(kTicksPerSecond), 0));
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, clock), WAIT_TIMEOUT);

    // A cancelled timer never fires.
    ASSERT_TRUE(CancelWaitableTimer(manualTimer.get()));
    clock.AdvanceSeconds(60);
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, clock), WAIT_TIMEOUT);

    // Absolute due times and periods are not offered.
    EXPECT_FALSE(SetWaitableTimer(autoTimer.get(), 1000, 0));
    EXPECT_EQ(plat::GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(SetWaitableTimer(autoTimer.get(), -1000, 5));
}

TEST(SyncTimers, SystemClockTimerUsesTheKernel)
{
    UniqueHandle timer(CreateWaitableTimer(false));
    // Taken before the timer is set: it runs from the set, however slow the set is.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(SetWaitableTimer(timer.get(), -20 * static_cast<std::int64_t>(kTicksPerMillisecond), 0));
    EXPECT_EQ(WaitForSingleObject(timer.get(), kGuardMs), WAIT_OBJECT_0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
    EXPECT_EQ(WaitForSingleObject(timer.get(), 0), WAIT_TIMEOUT);
}

TEST(SyncProcesses, ExitSignalsTheProcessHandle)
{
    // The child ends with 7 once it reads a line from the pipe.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    pid_t child = Spawn({"/bin/sh", "-c", "read line && exit 7; exit 8"}, pipeFds[0]);
    ASSERT_GT(child, 0);
    ::close(pipeFds[0]);

    UniqueHandle process(OpenProcess(static_cast<DWORD>(child)));
    ASSERT_TRUE(process);
    EXPECT_EQ(WaitForSingleObject(process.get(), 0), WAIT_TIMEOUT);
    auto waiter = std::async(std::launch::async, [&] { return WaitForSingleObject(process.get(), kGuardMs); });
    ASSERT_EQ(::write(pipeFds[1], "x\n", 2), 2);
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(process.get(), 0), WAIT_OBJECT_0); // stays signalled
    EXPECT_EQ(Reap(child), 7);
    ::close(pipeFds[1]);

    EXPECT_EQ(OpenProcess(0), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OpenProcess(static_cast<DWORD>(child)), nullptr); // reaped: gone
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SyncProcesses, TerminateEndsALiveProcessOnly)
{
    pid_t child = Spawn({"/bin/sleep", "600"});
    ASSERT_GT(child, 0);
    UniqueHandle process(OpenProcess(static_cast<DWORD>(child)));
    ASSERT_TRUE(process);
    EXPECT_EQ(WaitForSingleObject(process.get(), 0), WAIT_TIMEOUT);

    EXPECT_TRUE(TerminateProcess(process.get(), 3)) << plat::GetLastError();
    EXPECT_EQ(WaitForSingleObject(process.get(), kGuardMs), WAIT_OBJECT_0);
    // Ended but not yet reaped (the kernel would still take a signal), then reaped:
    // either way there is nothing left to terminate.
    EXPECT_FALSE(TerminateProcess(process.get(), 3));
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL); // no exit code on Linux
    EXPECT_FALSE(TerminateProcess(process.get(), 3));
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);

    // Only a process handle can be terminated.
    UniqueHandle event(CreateEvent(true, false));
    HANDLE closed = CreateEvent(true, false);
    ASSERT_TRUE(CloseHandle(closed));
    for (HANDLE notProcess : {event.get(), closed, static_cast<HANDLE>(nullptr)}) {
        plat::SetLastError(0);
        EXPECT_FALSE(TerminateProcess(notProcess, 0));
        EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST(SyncNamedEvents, AnotherProcessSetsTheEvent)
{
    TempRoot root;
    UniqueHandle event(CreateEvent(false, false, u"QW_SCHED_TASK_3"));
    ASSERT_TRUE(event) << plat::GetLastError();
    struct stat st {};
    ASSERT_EQ(::stat(root.Run().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0711u);

    auto waiter = std::async(std::launch::async, [&] { return WaitForSingleObject(event.get(), kGuardMs); });
    EXPECT_EQ(RunInOtherProcess("set-event", "QW_SCHED_TASK_3"), 0);
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT); // auto reset

    // Exclusive: a second creation of a live name fails instead of sharing it.
    EXPECT_EQ(CreateEvent(false, false, u"QW_SCHED_TASK_3"), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_ALREADY_EXISTS);
    event.reset();
    EXPECT_EQ(OpenEvent(u"QW_SCHED_TASK_3"), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_FILE_NOT_FOUND);
    UniqueHandle again(CreateEvent(true, true, u"QW_SCHED_TASK_3"));
    ASSERT_TRUE(again);
    EXPECT_EQ(WaitForSingleObject(again.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(again.get(), 0), WAIT_OBJECT_0);
}

TEST(SyncNamedEvents, LeftoversNamesAndFolderRights)
{
    TempRoot root;
    // A FIFO left by a process that ended is replaced; anything else keeps the name.
    ASSERT_EQ(::mkdir(root.Run().c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((root.Run() + "/Stale").c_str(), 0600), 0);
    UniqueHandle replaced(CreateEvent(false, false, u"Stale"));
    EXPECT_TRUE(replaced);
    int file = ::open((root.Run() + "/Planted").c_str(), O_CREAT | O_WRONLY, 0600);
    ::close(file);
    EXPECT_EQ(CreateEvent(false, false, u"Planted"), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_ALREADY_EXISTS);

    struct Case {
        std::u16string name;
        DWORD error;
    };
    const Case cases[] = {{u"a/b", ERROR_INVALID_NAME},
                          {u"Global\\a\\b", ERROR_INVALID_NAME},
                          {u"Session\\x\\y", ERROR_INVALID_NAME},
                          {u"..", ERROR_INVALID_NAME},
                          {std::u16string(261, u'x'), ERROR_FILENAME_EXCED_RANGE}};
    for (const auto& c : cases) {
        EXPECT_EQ(CreateEvent(false, false, c.name), nullptr);
        EXPECT_EQ(plat::GetLastError(), c.error);
    }

    // A runtime folder that others could write to gets its mode back.
    ASSERT_EQ(::chmod(root.Run().c_str(), 0770), 0);
    UniqueHandle other(CreateEvent(false, false, u"Other"));
    EXPECT_TRUE(other);
    struct stat st {};
    ASSERT_EQ(::stat(root.Run().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0711u);
}

TEST(SyncEvents, NotifierAddsToTheEventDescriptor)
{
    UniqueHandle event(CreateEvent(false, false));
    int fd = EventDescriptor(event.get());
    ASSERT_GE(fd, 0);
    auto waiter = std::async(std::launch::async, [&] { return WaitForSingleObject(event.get(), kGuardMs); });
    std::uint64_t one = 1;
    ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);

    TempRoot root;
    UniqueHandle named(CreateEvent(false, false, u"Named"));
    EXPECT_EQ(EventDescriptor(named.get()), -1);
    EXPECT_EQ(plat::GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(SyncNamedMutexes, OneOwnerAcrossProcessesUntilItEnds)
{
    TempRoot root;
    UniqueHandle mutex(CreateMutex(u"Kestrova Client"));
    ASSERT_TRUE(mutex) << plat::GetLastError();
    EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);

    // Asked from anywhere, it is held; asking takes nothing from the owner.
    EXPECT_TRUE(IsMutexHeld(u"Kestrova Client"));
    EXPECT_FALSE(IsMutexHeld(u"Nobody's"));
    EXPECT_TRUE(IsMutexHeld(u"Kestrova Client"));

    // Neither this process nor another can own it a second time.
    EXPECT_EQ(CreateMutex(u"Kestrova Client"), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(RunInOtherProcess("create-mutex", "Kestrova Client"), static_cast<int>(ERROR_ALREADY_EXISTS));

    // A process that ends without closing its handle releases the name.
    mutex.reset();
    EXPECT_FALSE(IsMutexHeld(u"Kestrova Client")); // its lock file stays
    EXPECT_EQ(RunInOtherProcess("create-mutex", "Kestrova Client"), 0);
    UniqueHandle after(CreateMutex(u"Kestrova Client"));
    EXPECT_TRUE(after);
    // The probe held nothing that outlived it.
    after.reset();
    EXPECT_TRUE(UniqueHandle(CreateMutex(u"Kestrova Client")));

    EXPECT_EQ(CreateMutex(u"a/b"), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_NAME);
}

TEST(SyncChangeNotifications, KindsSignalUntilNextAndNothingIsLost)
{
    TempRoot root;
    const std::string folder = root.Path() + "/watched";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::u16string folder16(folder.begin(), folder.end());
    auto touch = [](const std::string& path) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
    };
    touch(folder + "/existing");

    UniqueHandle names(FindFirstChangeNotification(folder16, false, FILE_NOTIFY_CHANGE_FILE_NAME));
    UniqueHandle folders(FindFirstChangeNotification(folder16, false, FILE_NOTIFY_CHANGE_DIR_NAME));
    UniqueHandle writes(FindFirstChangeNotification(folder16, false, FILE_NOTIFY_CHANGE_LAST_WRITE));
    ASSERT_TRUE(names && folders && writes);
    EXPECT_EQ(WaitForSingleObject(names.get(), 0), WAIT_TIMEOUT);

    // A write to an existing file is a last-write change only.
    touch(folder + "/existing");
    EXPECT_EQ(WaitForSingleObject(writes.get(), kGuardMs), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(names.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(folders.get(), 0), WAIT_TIMEOUT);
    // Stays signalled until the next change is asked for.
    EXPECT_EQ(WaitForSingleObject(writes.get(), 0), WAIT_OBJECT_0);
    ASSERT_TRUE(FindNextChangeNotification(writes.get()));
    EXPECT_EQ(WaitForSingleObject(writes.get(), 0), WAIT_TIMEOUT);

    // A new folder is a folder-name change, a rename a file-name change; the
    // wait for any returns the one that changed.
    ASSERT_EQ(::mkdir((folder + "/sub").c_str(), 0700), 0);
    HANDLE both[] = {names.get(), folders.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, both, kGuardMs), WAIT_OBJECT_0 + 1);
    ASSERT_EQ(::rename((folder + "/existing").c_str(), (folder + "/renamed").c_str()), 0);
    EXPECT_EQ(WaitForSingleObject(names.get(), kGuardMs), WAIT_OBJECT_0);
    ASSERT_TRUE(FindNextChangeNotification(names.get()));
    // A change made after the signal and before FindNext signals again.
    touch(folder + "/late");
    EXPECT_EQ(WaitForSingleObject(names.get(), kGuardMs), WAIT_OBJECT_0);

    // A change inside a sub-folder is not watched (the write of "late" is
    // taken first).
    EXPECT_EQ(WaitForSingleObject(writes.get(), kGuardMs), WAIT_OBJECT_0);
    ASSERT_TRUE(FindNextChangeNotification(writes.get()));
    touch(folder + "/sub/inner");
    EXPECT_EQ(WaitForSingleObject(writes.get(), 50), WAIT_TIMEOUT);

    EXPECT_TRUE(FindCloseChangeNotification(writes.release()));
}

// inotify queues an event before the call that caused it returns, so a wait
// without time-out sees every change the test has made.
TEST(SyncChangeNotifications, OneFileOfTheFolderWhateverReplacesIt)
{
    TempRoot root;
    const std::string folder = root.Path() + "/watched";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string file = folder + "/watched.properties";
    // Opens for writing and writes; the caller closes.
    auto write = [](const std::string& path) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "x", 1), 1);
        return fd;
    };
    ::close(write(file));
    UniqueHandle change(FindFirstFileChangeNotification(std::u16string(folder.begin(), folder.end()),
                                                        u"watched.properties"));
    ASSERT_TRUE(change);
    auto signalledOnce = [&] {
        if (WaitForSingleObject(change.get(), 0) != WAIT_OBJECT_0) return false;
        FindNextChangeNotification(change.get());
        return WaitForSingleObject(change.get(), 0) == WAIT_TIMEOUT;
    };

    // Other files of the folder, and a write not yet closed, do not count.
    ::close(write(folder + "/other.xml"));
    int open = write(file);
    EXPECT_EQ(WaitForSingleObject(change.get(), 0), WAIT_TIMEOUT);
    ::close(open);
    EXPECT_TRUE(signalledOnce());

    const std::function<void()> edits[] = {
        [&] {
            ::close(write(folder + "/.tmp"));
            ::rename((folder + "/.tmp").c_str(), file.c_str());
        },
        [&] { ::unlink(file.c_str()); },
        [&] { ::close(write(file)); },
        [&] { ::chmod(file.c_str(), 0644); },
        [&] { ::rename(file.c_str(), (folder + "/moved").c_str()); },
    };
    for (std::size_t i = 0; i < std::size(edits); ++i) {
        edits[i]();
        EXPECT_TRUE(signalledOnce()) << "edit " << i;
    }

    // The folder going away signals (the watch is lost with it).
    ::unlink((folder + "/moved").c_str());
    ::unlink((folder + "/other.xml").c_str());
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    EXPECT_EQ(WaitForSingleObject(change.get(), 0), WAIT_OBJECT_0);

    EXPECT_EQ(FindFirstFileChangeNotification(std::u16string(folder.begin(), folder.end()), u"x"), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_PATH_NOT_FOUND);
    const std::u16string top(root.Path().begin(), root.Path().end());
    for (std::u16string_view bad : {u"", u"a/b", u"..", u"."}) {
        EXPECT_EQ(FindFirstFileChangeNotification(top, bad), nullptr);
        EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_NAME);
    }
}

TEST(SyncChangeNotifications, RefusedArgumentsAndInjectedFailures)
{
    TempRoot root;
    const std::u16string missing = u"/nonexistent-kestrova-folder/x";
    EXPECT_EQ(FindFirstChangeNotification(missing, false, FILE_NOTIFY_CHANGE_FILE_NAME), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_PATH_NOT_FOUND);
    const std::string file = root.Path() + "/plain";
    ::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(FindFirstChangeNotification(std::u16string(file.begin(), file.end()), false, FILE_NOTIFY_CHANGE_FILE_NAME),
              nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_DIRECTORY);
    const std::u16string folder(root.Path().begin(), root.Path().end());
    EXPECT_EQ(FindFirstChangeNotification(folder, true, FILE_NOTIFY_CHANGE_FILE_NAME), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(FindFirstChangeNotification(folder, false, 0x100), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
    testhooks::FailNextCreate(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(FindFirstChangeNotification(folder, false, FILE_NOTIFY_CHANGE_FILE_NAME), nullptr);
    EXPECT_EQ(plat::GetLastError(), ERROR_NOT_ENOUGH_MEMORY);

    // An event is no change notification.
    UniqueHandle event(CreateEvent(false, false));
    EXPECT_FALSE(FindNextChangeNotification(event.get()));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FindCloseChangeNotification(event.get()));
}

// Not a test of its own: the other process of the tests above (RunInOtherProcess).
// Exits at once, leaving its handles open as a process that ends does.
TEST(SyncOtherProcess, DISABLED_Act)
{
    const char* action = std::getenv("SYNC_TEST_ACTION");
    const char* name = std::getenv("SYNC_TEST_NAME");
    if (action == nullptr || name == nullptr) GTEST_SKIP() << "run by RunInOtherProcess only";
    const std::u16string name16 = plat::Utf8ToUtf16(name);
    int code = 99;
    if (std::string(action) == "set-event") {
        // Another process may set the event but not wait on it.
        HANDLE opened = OpenEvent(name16);
        code = !opened ? 2
               : SetEvent(opened) && WaitForSingleObject(opened, 0) == WAIT_FAILED &&
                       plat::GetLastError() == ERROR_ACCESS_DENIED
                   ? 0
                   : 3;
    } else if (std::string(action) == "create-mutex") {
        code = CreateMutex(name16) ? 0 : static_cast<int>(plat::GetLastError());
    }
    std::_Exit(code);
}
