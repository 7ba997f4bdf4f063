#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/GenericTask.h"
#include "common/InternalScheduledTask.h"
#include "common/QuorlanException.h"
#include "common/RegistryChangeTask.h"
#include "common/SCException.h"
#include "common/Scheduler.h"
#include "common/tests/TestHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"

using namespace plat::sync;
using testsupport::ScopedLogCapture;
using testhelpers::Eventually;

namespace {

class Work : public IQWTask {
public:
    explicit Work(std::function<void()> action = {}) : m_action(std::move(action)) {}
    void Prompt(TaskPromptResult& result) override { result = TaskPromptResult{}; }
    void DoIt() override
    {
        lastThread = std::this_thread::get_id();
        ++runs;
        if (m_action) m_action();
    }
    std::atomic<int> runs{0};
    std::atomic<std::thread::id> lastThread{};

private:
    std::function<void()> m_action;
};

// A task kind of the tests' own, standing in for kinds the scheduler does not know.
class FakeTask : public CBaseTask {
public:
    explicit FakeTask(bool failSetTaskId = false) : m_fail(failSetTaskId)
    {
        SetName(u"Fake");
        SetEventHandle(CreateEvent(false, false));
    }
    void SetTaskId(std::int32_t id) override
    {
        CBaseTask::SetTaskId(id);
        if (m_fail) throw CSCException(u"Could not create scheduled task event handle for task");
    }
    void Execute() override { ++runs; }
    void OnResume() override { ++resumes; }
    std::atomic<int> runs{0};
    std::atomic<int> resumes{0};

private:
    bool m_fail;
};

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override { scheduler.Init(u"/opt/kestrova"); }
    // Each test also shuts down at its end, before its works (locals) go.
    void TearDown() override { scheduler.Shutdown(); }

    plat::ManualClock clock;
    CScheduler scheduler{clock};
};

// Runs this test program again as a second process, for a disabled test below,
// with one more environment variable; returns its exit code.
int RunHelperProcess(const char* testName, const std::string& extraEnvironment)
{
    std::string filter = std::string("--gtest_filter=") + testName;
    char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(),
                    const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    environment.push_back(extraEnvironment);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, "/proc/self/exe", &quiet, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&quiet);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts cat reading from a new pipe; it ends once the returned write end is
// closed. -1 when it could not be started.
pid_t StartCat(int& writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("cat"), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, "/bin/cat", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        return -1;
    }
    writeEnd = fds[1];
    return pid;
}

} // namespace

TEST(SchedulerInstance, GetInstanceNeedsInitInstance)
{
    ScopedLogCapture capture;
    EXPECT_THROW(CScheduler::GetInstance(), CQuorlanException);
    EXPECT_TRUE(capture->Contains("Attempt to call GetInstance before InitInstance"));
    CScheduler::InitInstance(u"/opt/kestrova");
    EXPECT_EQ(CScheduler::GetInstance()->GetName(), u"/opt/kestrova");
    CScheduler::GetInstance()->Shutdown();
}

TEST_F(SchedulerTest, IdsComeFromOneCounterForAllKinds)
{
    testsupport::ScopedStateRoot root;
    ScopedLogCapture capture;
    Work work;
    UniqueHandle event(CreateEvent(false, false));
    EXPECT_EQ(scheduler.AddInternalTask(0, &work, u"Internal"), 1);
    EXPECT_EQ(scheduler.AddGenericTask(event.get(), u"Generic", &work), 2);
    EXPECT_EQ(scheduler.AddRegistryChangeTask(&work, u"Registry", HKEY_LOCAL_MACHINE, u"Software\\Quorlan", false,
                                              REG_NOTIFY_CHANGE_LAST_SET),
              3);
    auto fake = std::make_shared<FakeTask>();
    EXPECT_EQ(scheduler.RegisterTask(fake), 4);

    // A removed id is never given again; a refused registration uses one up.
    scheduler.RemoveTask(2);
    EXPECT_TRUE(capture->Contains("Removing task taskid = 2"));
    std::weak_ptr<FakeTask> refused;
    {
        auto failing = std::make_shared<FakeTask>(true);
        refused = failing;
        EXPECT_THROW(scheduler.RegisterTask(std::move(failing)), CSCException);
    }
    EXPECT_TRUE(refused.expired());
    EXPECT_EQ(scheduler.GetTask(5), nullptr);
    EXPECT_TRUE(capture->Contains("CScheduler::GetTask -> Could not find task with id 5"));
    EXPECT_EQ(scheduler.AddGenericTask(event.get(), u"Generic again", &work), 6);
    EXPECT_TRUE(Eventually([&] { return scheduler.GetTask(2) == nullptr; }));

    // A handle that is no handle is refused at once.
    EXPECT_THROW(scheduler.AddGenericTask(nullptr, u"Nothing", &work), CSCException);

    // Resuming the computer changes nothing for any task.
    scheduler.OnResume();
    EXPECT_EQ(fake->resumes.load(), 1);
    ASSERT_TRUE(scheduler.AwaitIdle());
    EXPECT_EQ(work.runs.load(), 0);
    EXPECT_EQ(fake->runs.load(), 0);
    scheduler.Shutdown();
}

TEST_F(SchedulerTest, GenericTaskRunsOnItsHandleAndCanRemoveItself)
{
    Work once;
    UniqueHandle autoEvent(CreateEvent(false, false));
    scheduler.AddGenericTask(autoEvent.get(), u"Auto", &once);
    SetEvent(autoEvent.get());
    ASSERT_TRUE(Eventually([&] { return once.runs.load() == 1; }));
    EXPECT_NE(once.lastThread.load(), std::this_thread::get_id());

    // A handle that stays signalled runs its task at every pass, until the work
    // removes its own task.
    std::int32_t id = 0;
    Work removing([&] { scheduler.RemoveTask(id); });
    UniqueHandle manualEvent(CreateEvent(true, false));
    id = scheduler.AddGenericTask(manualEvent.get(), u"Manual", &removing);
    SetEvent(manualEvent.get());
    ASSERT_TRUE(Eventually([&] { return scheduler.GetTask(id) == nullptr; }));
    ASSERT_TRUE(scheduler.AwaitIdle());
    EXPECT_EQ(removing.runs.load(), 1);

    // The task holds its own reference: closing the caller's handle changes nothing.
    Work stillThere;
    HANDLE callers = CreateEvent(false, false);
    HANDLE other = DuplicateHandle(callers);
    scheduler.AddGenericTask(callers, u"Closed", &stillThere);
    CloseHandle(callers);
    SetEvent(other);
    EXPECT_TRUE(Eventually([&] { return stillThere.runs.load() == 1; }));
    CloseHandle(other);
    scheduler.Shutdown();
}

TEST_F(SchedulerTest, InternalTaskIntervalFromZeroTo300)
{
    Work work;
    std::int32_t id = scheduler.AddInternalTask(0, &work, u"Poll");
    clock.AdvanceSeconds(3600);
    ASSERT_TRUE(scheduler.AwaitIdle());
    EXPECT_EQ(work.runs.load(), 0); // interval 0: never by the timer

    auto task = std::dynamic_pointer_cast<CInternalScheduledTask>(scheduler.GetTask(id));
    ASSERT_TRUE(task);
    task->SetInterval(300);
    EXPECT_EQ(work.runs.load(), 1); // at once, on the caller's thread
    EXPECT_EQ(work.lastThread.load(), std::this_thread::get_id());
    task->SetInterval(300); // unchanged: nothing
    EXPECT_EQ(work.runs.load(), 1);

    clock.AdvanceSeconds(299);
    ASSERT_TRUE(scheduler.AwaitIdle());
    EXPECT_EQ(work.runs.load(), 1);
    clock.AdvanceSeconds(1);
    ASSERT_TRUE(Eventually([&] { return work.runs.load() == 2; }));
    EXPECT_NE(work.lastThread.load(), std::this_thread::get_id());
    ASSERT_TRUE(scheduler.AwaitIdle()); // armed again after the run
    clock.AdvanceSeconds(300);
    ASSERT_TRUE(Eventually([&] { return work.runs.load() == 3; }));

    // Back to 0: the pending due time stays, nothing is armed after it.
    ASSERT_TRUE(scheduler.AwaitIdle());
    task->SetInterval(0);
    EXPECT_EQ(work.runs.load(), 3);
    clock.AdvanceSeconds(300);
    ASSERT_TRUE(Eventually([&] { return work.runs.load() == 4; }));
    ASSERT_TRUE(scheduler.AwaitIdle());
    clock.AdvanceSeconds(3600);
    ASSERT_TRUE(scheduler.AwaitIdle());
    EXPECT_EQ(work.runs.load(), 4);
    scheduler.Shutdown();
}

TEST_F(SchedulerTest, FailingWorkLeavesTheSchedulerRunning)
{
    ScopedLogCapture capture;
    Work throwsStd([] { throw std::runtime_error("boom"); });
    Work throwsSc([] { throw CSCException(u"scheduled work failed"); });
    Work throwsInt([] { throw 7; });
    UniqueHandle a(CreateEvent(false, false)), b(CreateEvent(false, false)), c(CreateEvent(false, false));
    scheduler.AddGenericTask(a.get(), u"Std", &throwsStd);
    scheduler.AddGenericTask(b.get(), u"Sc", &throwsSc);
    scheduler.AddGenericTask(c.get(), u"Int", &throwsInt);
    std::int32_t internalId = scheduler.AddInternalTask(60, &throwsStd, u"Internal");
    SetEvent(a.get());
    SetEvent(b.get());
    SetEvent(c.get());
    // Each failure is logged on the wait thread, which goes on.
    EXPECT_TRUE(Eventually([&] { return capture->Contains("Task Sc (id 2) failed: scheduled work failed"); }));
    EXPECT_TRUE(Eventually([&] { return capture->Contains("Task Int (id 3) failed with an exception."); }));

    // The internal task is armed again whatever its work did.
    ASSERT_TRUE(scheduler.AwaitIdle());
    clock.AdvanceSeconds(60);
    ASSERT_TRUE(Eventually([&] { return throwsStd.runs.load() == 2; }));
    ASSERT_TRUE(scheduler.AwaitIdle());
    clock.AdvanceSeconds(60);
    ASSERT_TRUE(Eventually([&] { return throwsStd.runs.load() == 3; }));
    EXPECT_TRUE(scheduler.GetTask(internalId));

    // A handle that can no longer be waited on costs only its own task.
    Work ok;
    UniqueHandle broken(CreateEvent(false, false)), fine(CreateEvent(false, false));
    std::int32_t brokenId = scheduler.AddGenericTask(broken.get(), u"Broken", &ok);
    scheduler.AddGenericTask(fine.get(), u"Fine", &ok);
    testhooks::InjectWaitFailure(broken.get(), ERROR_INVALID_HANDLE);
    ASSERT_TRUE(Eventually([&] { return scheduler.GetTask(brokenId) == nullptr; }));
    EXPECT_TRUE(capture->Contains("Scheduler wait failed on the handle of task Broken (id 5); the task is removed, "
                                  "error=6"));
    SetEvent(fine.get());
    EXPECT_TRUE(Eventually([&] { return ok.runs.load() == 1; }));
    scheduler.Shutdown();
}

TEST_F(SchedulerTest, ShutdownWaitsForARunningWork)
{
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    Work late;
    UniqueHandle lateEvent(CreateEvent(true, true));
    Work blocking([&] {
        entered.set_value();
        released.wait();
        // Registered while the scheduler shuts down: dropped with the rest.
        scheduler.AddGenericTask(lateEvent.get(), u"Late", &late);
    });
    UniqueHandle event(CreateEvent(false, true));
    scheduler.AddGenericTask(event.get(), u"Blocking", &blocking);
    entered.get_future().wait();
    auto shutdown = std::async(std::launch::async, [&] { scheduler.Shutdown(); });
    EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    shutdown.get();
    EXPECT_EQ(scheduler.GetTask(1), nullptr);
    EXPECT_EQ(scheduler.GetTask(2), nullptr);
    // The wait thread has left: nothing runs any more.
    EXPECT_EQ(late.runs.load(), 0);
    scheduler.Shutdown();
}

TEST_F(SchedulerTest, StopFromOwnWorkDoesNotWaitForItself)
{
    Work stopper([&] { scheduler.Stop(); });
    UniqueHandle event(CreateEvent(false, true));
    scheduler.AddGenericTask(event.get(), u"Stopper", &stopper);
    ASSERT_TRUE(Eventually([&] { return stopper.runs.load() == 1; }));
    // The next registration, once the thread has left, starts a new one.
    ASSERT_TRUE(scheduler.AwaitIdle());
    Work later;
    UniqueHandle second(CreateEvent(false, true));
    scheduler.AddGenericTask(second.get(), u"Later", &later);
    EXPECT_TRUE(Eventually([&] { return later.runs.load() == 1; }));
    scheduler.Shutdown();
}

TEST_F(SchedulerTest, AlwaysSignalledHandleDoesNotStarveLaterTasks)
{
    Work busy, starved;
    UniqueHandle always(CreateEvent(true, true)), once(CreateEvent(false, false));
    scheduler.AddGenericTask(always.get(), u"Always", &busy);
    scheduler.AddGenericTask(once.get(), u"Once", &starved);
    ASSERT_TRUE(Eventually([&] { return busy.runs.load() > 10; }));
    SetEvent(once.get());
    EXPECT_TRUE(Eventually([&] { return starved.runs.load() == 1; }));
    scheduler.Shutdown();
}

TEST_F(SchedulerTest, RefusesTasksPastTheLimit)
{
    ScopedLogCapture capture;
    Work work;
    for (std::size_t i = 0; i < CScheduler::kMaxTasks; ++i) {
        ASSERT_GT(scheduler.AddInternalTask(0, &work, u"Filler"), 0);
    }
    EXPECT_THROW(scheduler.AddInternalTask(0, &work, u"One too many"), CSCException);
    EXPECT_TRUE(capture->Contains("Cannot add task One too many: the scheduler already holds 255 tasks, its limit."));
    scheduler.Shutdown();
}

TEST_F(SchedulerTest, InternalTaskWithoutTimerIsNotAdded)
{
    ScopedLogCapture capture;
    Work work;
    testhooks::FailNextCreate(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(scheduler.AddInternalTask(60, &work, u"No timer"), 0);
    EXPECT_TRUE(capture->Contains("CInternalScheduledTask::CInternalScheduledTask - CreateWaitableTimer failed"));
    EXPECT_EQ(scheduler.AddInternalTask(60, &work, u"Timer"), 1);
    scheduler.Shutdown();
}

// The second process of the test below: sets the named event once.
TEST(NamedEventHelper, DISABLED_SetEventFromAnotherProcess)
{
    const char* name = std::getenv("KESTROVA_TEST_EVENT");
    if (name == nullptr) GTEST_SKIP();
    UniqueHandle event(OpenEvent(plat::Utf8ToUtf16(name)));
    ASSERT_TRUE(event);
    ASSERT_TRUE(SetEvent(event.get()));
}

TEST_F(SchedulerTest, OtherProcessesWakeTheWait)
{
    testsupport::ScopedStateRoot root;
    // A child process's exit signals its process handle (the wait for a
    // protected process to end).
    int toChild = -1;
    pid_t child = StartCat(toChild);
    ASSERT_GT(child, 0);
    std::int32_t processTask = 0;
    Work processEnded([&] { scheduler.RemoveTask(processTask); });
    HANDLE process = OpenProcess(static_cast<DWORD>(child));
    ASSERT_NE(process, nullptr);
    processTask = scheduler.AddGenericTask(process, u"WAIT_FOR_PROC_" + std::u16string(u"1"), &processEnded);
    CloseHandle(process); // the task keeps its own
    ASSERT_TRUE(scheduler.AwaitIdle());
    EXPECT_EQ(processEnded.runs.load(), 0);
    ::close(toChild);
    ASSERT_TRUE(Eventually([&] { return processEnded.runs.load() == 1; }));
    int status = 0;
    ::waitpid(child, &status, 0);

    // A named event set from another process.
    Work triggered;
    UniqueHandle named(CreateEvent(false, false, u"QW_SCHED_TASK_9"));
    ASSERT_TRUE(named);
    scheduler.AddGenericTask(named.get(), u"Named", &triggered);
    EXPECT_EQ(RunHelperProcess("NamedEventHelper.DISABLED_SetEventFromAnotherProcess",
                               "KESTROVA_TEST_EVENT=QW_SCHED_TASK_9"),
              0);
    EXPECT_TRUE(Eventually([&] { return triggered.runs.load() == 1; }));
    ASSERT_TRUE(scheduler.AwaitIdle());
    EXPECT_EQ(processEnded.runs.load(), 1);
    scheduler.Shutdown();
}

// The second process of the test below: one change to the key, then it ends.
TEST(RegistryChangeHelper, DISABLED_SetValueFromAnotherProcess)
{
    const char* key = std::getenv("KESTROVA_TEST_CHANGE_KEY");
    if (key == nullptr) GTEST_SKIP();
    plat::RegKey opened;
    ASSERT_EQ(opened.Open(HKEY_LOCAL_MACHINE, plat::Utf8ToUtf16(key), KEY_SET_VALUE), ERROR_SUCCESS);
    DWORD value = 7;
    ASSERT_EQ(plat::RegSetValueEx(opened, u"FromOutside", REG_DWORD, reinterpret_cast<BYTE*>(&value), 4),
              ERROR_SUCCESS);
}

TEST_F(SchedulerTest, RegistryChangeTaskRunsOncePerChange)
{
    testsupport::ScopedStateRoot root;
    ScopedLogCapture capture;
    Work work;
    const std::u16string key = u"Software\\Quorlan\\KestrovaQX";
    std::int32_t id = scheduler.AddRegistryChangeTask(&work, u"SleepTimerRegistryChangeTask", HKEY_LOCAL_MACHINE, key,
                                                      false, REG_NOTIFY_CHANGE_LAST_SET);
    EXPECT_EQ(scheduler.GetTask(id)->GetName(), u"SleepTimerRegistryChangeTask 1");
    // The missing key was created.
    plat::RegKey opened;
    ASSERT_EQ(opened.Open(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS), ERROR_SUCCESS);
    ASSERT_TRUE(scheduler.AwaitIdle());
    EXPECT_EQ(work.runs.load(), 0);

    DWORD value = 1;
    for (int change = 1; change <= 2; ++change) {
        ++value;
        ASSERT_EQ(plat::RegSetValueEx(opened, u"AlwaysOn", REG_DWORD, reinterpret_cast<BYTE*>(&value), 4),
                  ERROR_SUCCESS);
        ASSERT_TRUE(Eventually([&] { return work.runs.load() == change; }));
        ASSERT_TRUE(scheduler.AwaitIdle());
        EXPECT_EQ(work.runs.load(), change);
    }
    EXPECT_TRUE(capture->Contains("Received registry change event"));

    // A change made by another process.
    EXPECT_EQ(RunHelperProcess("RegistryChangeHelper.DISABLED_SetValueFromAnotherProcess",
                               "KESTROVA_TEST_CHANGE_KEY=Software\\Quorlan\\KestrovaQX"),
              0);
    EXPECT_TRUE(Eventually([&] { return work.runs.load() == 3; }));
    scheduler.Shutdown();
}

TEST_F(SchedulerTest, RegistryChangeTaskFailuresReachTheCaller)
{
    testsupport::ScopedStateRoot root;
    ScopedLogCapture capture;
    Work work;
    struct Case {
        std::function<void()> inject;
        const char* logged;
        std::u16string thrown;
    };
    const Case cases[] = {
        {[] { plat::RegInjectFailure(plat::RegOp::Open, ERROR_ACCESS_DENIED); },
         "Failed calling CRegKey::Open with error=5", u"Failed calling CRegKey::Open"},
        {[] { plat::RegInjectFailure(plat::RegOp::Notify, ERROR_ACCESS_DENIED); },
         "Failed calling RegNotifyChangeKeyValue with error=5", u"Failed calling RegNotifyChangeKeyValue"},
        {[] { testhooks::FailNextCreate(ERROR_NOT_ENOUGH_MEMORY); },
         "Could not create scheduled task event handle for task with name Watch 3, error=8",
         u"Could not create scheduled task event handle for task"},
    };
    for (const auto& c : cases) {
        c.inject();
        try {
            scheduler.AddRegistryChangeTask(&work, u"Watch", HKEY_LOCAL_MACHINE, u"Software\\Quorlan", true,
                                            REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME);
            ADD_FAILURE() << c.logged;
        } catch (const CSCException& e) {
            EXPECT_EQ(std::u16string(e.GetMessage()), c.thrown);
        }
        EXPECT_TRUE(capture->Contains(c.logged)) << c.logged;
        plat::RegClearInjectedFailures();
    }
    EXPECT_EQ(scheduler.AddRegistryChangeTask(&work, u"Watch", HKEY_LOCAL_MACHINE, u"Software\\Quorlan", true,
                                              REG_NOTIFY_CHANGE_LAST_SET),
              4);
    scheduler.Shutdown();
}

TEST(SCException, MessageIsCutAt511Units)
{
    EXPECT_EQ(std::u16string(CSCException(static_cast<const char16_t*>(nullptr)).GetMessage()), u"");
    std::u16string longText(600, u'x');
    EXPECT_EQ(std::u16string(CSCException(longText).GetMessage()).size(), 511u);
    // A surrogate pair across the limit is left out whole.
    std::u16string pair = std::u16string(510, u'x') + u"\U0001F600";
    EXPECT_EQ(std::u16string(CSCException(pair).GetMessage()), std::u16string(510, u'x'));
    CSCException copy = CSCException(u"kept");
    EXPECT_EQ(std::u16string(copy.GetMessage()), u"kept");
}

TEST(CallMethodTask, CallsTheMemberAndRunsNow)
{
    struct Target {
        int calls = 0;
        void Reload() { ++calls; }
    } target;
    CCallMethodTask<Target> task(&Target::Reload, &target);
    TaskPromptResult result{2, 5};
    task.Prompt(result);
    EXPECT_EQ(result.action, 0);
    EXPECT_EQ(result.hours, 0);
    task.DoIt();
    EXPECT_EQ(target.calls, 1);
}
