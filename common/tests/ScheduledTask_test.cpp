#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "common/SCException.h"
#include "common/ScheduledTask.h"
#include "common/Scheduler.h"
#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/TimeZone.h"
#include "platform/base/HangGuard.h"
#include "platform/scm/Scm.h"
#include "platform/taskscheduler/TaskRunner.h"
#include "platform/taskscheduler/TaskScheduler.h"

using testsupport::ScopedLogCapture;

namespace {

template <class F>
bool Eventually(F condition, std::chrono::milliseconds bound = plat::testing::kHangGuard)
{
    auto until = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

using testsupport::LocalFileTime;

// A work whose Prompt answers as told, and may hold until released.
class Work : public IQWTask {
public:
    void Prompt(TaskPromptResult& result) override
    {
        std::unique_lock lock(m_mutex);
        ++prompts;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_hold; });
        result = answer;
    }
    void DoIt() override { ++runs; }

    void Hold()
    {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    void Release()
    {
        std::lock_guard lock(m_mutex);
        m_hold = false;
        m_changed.notify_all();
    }

    TaskPromptResult answer;
    std::atomic<int> prompts{0};
    std::atomic<int> runs{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_hold = false;
};

TaskSchedule Weekly(std::uint8_t days, std::uint8_t hour, std::uint8_t minute)
{
    TaskSchedule s;
    s.startHour = hour;
    s.startMinute = minute;
    s.recurring = true;
    s.recurrence = kTaskRecurrenceWeekly;
    s.beginDay = 1;
    s.beginMonth = 1;
    s.beginYear = 2026;
    s.daysOfWeek = days;
    return s;
}

TaskSchedule Daily(std::uint8_t hour, std::uint8_t minute)
{
    TaskSchedule s = Weekly(0, hour, minute);
    s.recurrence = kTaskRecurrenceDaily;
    return s;
}

TaskSchedule Once(WORD day, std::uint8_t hour, std::uint8_t minute)
{
    TaskSchedule s = Daily(hour, minute);
    s.recurring = false;
    s.beginDay = static_cast<std::uint8_t>(day);
    return s;
}

constexpr std::uint8_t kMonday = 0x1;
constexpr std::uint8_t kWednesday = 0x4;

class ScheduledTaskTest : public ::testing::Test {
protected:
    ScheduledTaskTest()
    {
        std::filesystem::create_directories(m_root.Join("install/bin"));
        ::chmod(m_root.Join("install/bin").c_str(), 0700);
        m_installFolder = FromUtf8(m_root.Join("install"));
        EXPECT_EQ(plat::scmtest::InstallService(u"Schedule", SERVICE_AUTO_START, SERVICE_RUNNING), ERROR_SUCCESS);
        m_scheduler.Init(m_installFolder);
        EXPECT_EQ(plat::CreateTaskScheduler(m_ts, m_clock), S_OK);
    }
    ~ScheduledTaskTest() override
    {
        m_scheduler.Shutdown();
        plat::tstest::ClearInjectedFailures();
        plat::scmtest::ClearInjectedFailures();
    }

    std::shared_ptr<CScheduledTask> Task(std::int32_t id)
    {
        return std::dynamic_pointer_cast<CScheduledTask>(m_scheduler.GetTask(id));
    }
    // Starts the task as its event would, and waits for the run to end.
    void RunOnce(std::int32_t id)
    {
        Task(id)->Execute();
        m_scheduler.GetWorkItemRuns().WaitForAll(plat::sync::INFINITE);
    }
    CComPtr<ITask> WorkItem(const std::u16string& name)
    {
        CComPtr<ITask> task;
        EXPECT_EQ(m_ts->Activate(name, task), S_OK) << ToUtf8(name);
        return task;
    }
    std::vector<std::u16string> WorkItemNames()
    {
        CComPtr<IEnumWorkItems> items;
        EXPECT_EQ(m_ts->Enum(items), S_OK);
        std::vector<std::u16string> names;
        items->Next(100, &names, nullptr);
        return names;
    }
    // Saves a work item as an earlier process would have left it.
    void SaveWorkItem(const std::u16string& name, int triggers = 1)
    {
        CComPtr<ITask> task;
        ASSERT_EQ(m_ts->NewWorkItem(name, task), S_OK);
        task->SetApplicationName(u"/old/bin/Jostlet");
        for (int i = 0; i < triggers; ++i) {
            WORD index;
            CComPtr<ITaskTrigger> trigger;
            ASSERT_EQ(task->CreateTrigger(&index, trigger), S_OK);
        }
        CComPtr<IPersistFile> file;
        ASSERT_EQ(task.QueryInterface(file), S_OK);
        ASSERT_EQ(file->Save(nullptr, TRUE_), S_OK);
    }

    testsupport::ScopedTimeZone m_tz{"UTC0"};
    testsupport::ScopedStateRoot m_root;
    plat::ManualClock m_clock{LocalFileTime(2026, 1, 5, 7, 0)}; // a Monday
    CScheduler m_scheduler{m_clock};
    std::u16string m_installFolder;
    CComPtr<ITaskScheduler> m_ts;
    Work m_work;
};

TEST_F(ScheduledTaskTest, WorkItemCarriesItsSettingsAndFlags)
{
    struct Case {
        bool wake;
        DWORD flags;
    } cases[] = {{false, 0x200}, {true, 0x1200}};
    for (const Case& c : cases) {
        TaskSchedule schedule = Daily(22, 0);
        schedule.wakeComputer = c.wake;
        std::int32_t id = m_scheduler.AddTask(schedule, &m_work, u"Kestrova Send Logs Task");
        std::u16string name = u"Kestrova Send Logs Task " + IntToString(id);
        EXPECT_EQ(Task(id)->GetName(), u"QW_SCHED_TASK_" + IntToString(id));
        CComPtr<ITask> item = WorkItem(name);
        ASSERT_TRUE(item);
        DWORD number = 0;
        std::u16string text;
        item->GetFlags(&number);
        EXPECT_EQ(number, c.flags);
        item->GetComment(&text);
        EXPECT_EQ(text, u"Kestrova Task -  do not remove!");
        item->GetApplicationName(&text);
        EXPECT_EQ(text, m_installFolder + u"/bin/Jostlet");
        item->GetWorkingDirectory(&text);
        EXPECT_EQ(text, m_installFolder + u"/bin");
        item->GetParameters(&text);
        EXPECT_EQ(text, u"QW_SCHED_TASK_" + IntToString(id));
        item->GetAccountInformation(&text);
        EXPECT_EQ(text, u"");
        item->GetPriority(&number);
        EXPECT_EQ(number, 32u);
        item->GetMaxRunTime(&number);
        EXPECT_EQ(number, 0xFFFFFFFFu);
    }
}

TEST_F(ScheduledTaskTest, WeeklyTriggerMapsTheDays)
{
    std::int32_t id = m_scheduler.AddTask(Weekly(kMonday | kWednesday | 0x40 /* Sunday */, 8, 0), &m_work, u"W");
    CComPtr<ITask> item = WorkItem(u"W " + IntToString(id));
    CComPtr<ITaskTrigger> trigger;
    ASSERT_EQ(item->GetTrigger(0, trigger), S_OK);
    TASK_TRIGGER t;
    ASSERT_EQ(trigger->GetTrigger(&t), S_OK);
    EXPECT_EQ(t.TriggerType, TASK_TIME_TRIGGER_WEEKLY);
    EXPECT_EQ(t.Type.Weekly.WeeksInterval, 1);
    EXPECT_EQ(t.Type.Weekly.rgfDaysOfTheWeek, TASK_MONDAY | TASK_WEDNESDAY | TASK_SUNDAY);
}

TEST_F(ScheduledTaskTest, StartsOutsideTheFiveMinuteWindowAreSkipped)
{
    std::int32_t id = m_scheduler.AddTask(Weekly(kMonday | kWednesday, 8, 0), &m_work, u"Weekly");
    struct Case {
        const char* what;
        FILETIME started;
        bool runs;
        const char* warning;
    } cases[] = {
        {"Monday 08:03", LocalFileTime(2026, 1, 5, 8, 3), true, nullptr},
        {"Monday 08:06", LocalFileTime(2026, 1, 5, 8, 6), false, "since we are -6 minutes from the correct time."},
        {"Monday 07:57", LocalFileTime(2026, 1, 5, 7, 57), true, nullptr},
        {"Monday 07:55", LocalFileTime(2026, 1, 5, 7, 55), false, "since we are 5 minutes from the correct time."},
        {"Tuesday 08:00", LocalFileTime(2026, 1, 6, 8, 0), false, "since we are -1440 minutes from the correct time."},
        {"Wednesday 08:04:59", LocalFileTime(2026, 1, 7, 8, 4, 59), true, nullptr},
    };
    for (const Case& c : cases) {
        ScopedLogCapture capture;
        m_clock.SetNow(c.started);
        int before = m_work.runs;
        RunOnce(id);
        EXPECT_EQ(m_work.runs - before, c.runs ? 1 : 0) << c.what;
        if (c.warning) {
            std::string expected = "Skipping task Weekly " + std::to_string(id) + " (ID=" + std::to_string(id) + ") " +
                                   c.warning;
            EXPECT_TRUE(capture->Contains(expected)) << c.what;
        }
    }
}

TEST_F(ScheduledTaskTest, PostponementFollowsTheSchedule)
{
    struct Case {
        const char* what;
        TaskSchedule schedule;
        FILETIME lastRun; // 0: the Task Scheduler recorded no start
        FILETIME now;
        std::int32_t hours;
        FILETIME expected; // 0: dropped
    } cases[] = {
        {"daily + 2 h", Daily(22, 0), LocalFileTime(2026, 1, 5, 22, 0), LocalFileTime(2026, 1, 5, 22, 0, 20), 2, LocalFileTime(2026, 1, 6, 0, 0)},
        {"daily + 25 h", Daily(22, 0), LocalFileTime(2026, 1, 5, 22, 0), LocalFileTime(2026, 1, 5, 22, 0, 20), 25, 0},
        {"once + 25 h", Once(5, 22, 0), LocalFileTime(2026, 1, 5, 22, 0), LocalFileTime(2026, 1, 5, 22, 0, 20), 25, LocalFileTime(2026, 1, 6, 23, 0)},
        {"never ran: from now", Daily(22, 0), 0, LocalFileTime(2026, 1, 5, 22, 1), 2, LocalFileTime(2026, 1, 6, 0, 1)},
    };
    for (const Case& c : cases) {
        m_clock.SetNow(c.now);
        std::int32_t id = m_scheduler.AddTask(c.schedule, &m_work, u"Postponed");
        std::u16string name = u"Postponed " + IntToString(id);
        if (c.lastRun) {
            ASSERT_EQ(plat::tstest::SetMostRecentRunTime(name, c.lastRun), S_OK);
        }
        m_work.answer = TaskPromptResult{1, c.hours};
        RunOnce(id);
        EXPECT_EQ(m_work.runs, 0) << c.what;

        CComPtr<ITask> item = WorkItem(name);
        WORD count = 0;
        item->GetTriggerCount(&count);
        if (c.expected == 0) {
            EXPECT_EQ(count, 1) << c.what;
            continue;
        }
        ASSERT_EQ(count, 2) << c.what;
        CComPtr<ITaskTrigger> trigger;
        ASSERT_EQ(item->GetTrigger(1, trigger), S_OK);
        TASK_TRIGGER t;
        ASSERT_EQ(trigger->GetTrigger(&t), S_OK);
        SYSTEMTIME expected = plat::LocalSystemTimeFromFileTime(c.expected);
        EXPECT_EQ(t.TriggerType, TASK_TIME_TRIGGER_ONCE) << c.what;
        EXPECT_EQ(std::make_tuple(t.wBeginYear, t.wBeginMonth, t.wBeginDay, t.wStartHour, t.wStartMinute),
                  std::make_tuple(expected.wYear, expected.wMonth, expected.wDay, expected.wHour, expected.wMinute))
            << c.what;

        // The postponed start itself is inside the window.
        m_clock.SetNow(c.expected);
        m_work.answer = TaskPromptResult{};
        RunOnce(id);
        EXPECT_EQ(m_work.runs, 1) << c.what;
        m_work.runs = 0;
    }
}

TEST_F(ScheduledTaskTest, ExistingWorkItemIsReusedWithOnlyTheNewTrigger)
{
    SaveWorkItem(u"Reused 1", 2); // a schedule and a postponement of an earlier process
    m_clock.SetNow(LocalFileTime(2026, 1, 5, 7, 0));
    std::int32_t id = m_scheduler.AddTask(Daily(9, 15), &m_work, u"Reused");
    ASSERT_EQ(id, 1);
    CComPtr<ITask> item = WorkItem(u"Reused 1");
    WORD count = 0;
    item->GetTriggerCount(&count);
    ASSERT_EQ(count, 1);
    CComPtr<ITaskTrigger> trigger;
    item->GetTrigger(0, trigger);
    TASK_TRIGGER t;
    trigger->GetTrigger(&t);
    EXPECT_EQ(t.TriggerType, TASK_TIME_TRIGGER_DAILY);
    EXPECT_EQ(t.wStartMinute, 15);
    std::u16string application;
    item->GetApplicationName(&application);
    EXPECT_EQ(application, m_installFolder + u"/bin/Jostlet");
}

TEST_F(ScheduledTaskTest, CleanupDeletesOnlyOrphansOfThePrefix)
{
    std::int32_t other = m_scheduler.AddTask(Daily(8, 0), &m_work, u"Kestrova State Change Task");
    std::int32_t ours = m_scheduler.AddTask(Daily(8, 0), &m_work, u"Kestrova Scheme Task");
    // An orphan whose id is now another prefix's task, one with an unused id, and
    // names that are not the prefix's work items at all.
    SaveWorkItem(u"Kestrova Scheme Task " + IntToString(other));
    SaveWorkItem(u"Kestrova Scheme Task 77");
    SaveWorkItem(u"Kestrova Scheme Task Extra 3");
    SaveWorkItem(u"Kestrova Scheme Task 12x");
    SaveWorkItem(u"Kestrova State Change Task 9");

    ScopedLogCapture capture;
    m_scheduler.CleanupOrphanedTasks(u"Kestrova Scheme Task");
    std::vector<std::u16string> expected = {
        u"Kestrova Scheme Task " + IntToString(ours) + u".job", u"Kestrova Scheme Task 12x.job",
        u"Kestrova Scheme Task Extra 3.job", u"Kestrova State Change Task " + IntToString(other) + u".job",
        u"Kestrova State Change Task 9.job"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(WorkItemNames(), expected);
    EXPECT_TRUE(capture->Contains("Deleted task named Kestrova Scheme Task 77.job"));
}

TEST_F(ScheduledTaskTest, RemovedTaskTakesItsWorkItemAlong)
{
    std::int32_t id = m_scheduler.AddTask(Daily(8, 0), &m_work, u"Gone");
    EXPECT_EQ(WorkItemNames().size(), 1u);
    m_scheduler.RemoveTask(id);
    EXPECT_TRUE(Eventually([&] { return WorkItemNames().empty(); }));
}

TEST_F(ScheduledTaskTest, RegistrationFailuresLeaveNothingBehind)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
        TaskSchedule schedule;
        const char* logged;
    } cases[] = {
        {"weekly without a day", [] {}, Weekly(0, 8, 0),
         "loc=ITaskTrigger->SetTrigger, error=0x80070057"},
        {"Task Scheduler object",
         [] { plat::tstest::InjectFailure(plat::tstest::TsOp::Create, static_cast<HRESULT>(0x80080005u)); },
         Daily(8, 0), "loc=ITaskScheduler, error=0x80080005"},
        {"save", [] { plat::tstest::InjectFailure(plat::tstest::TsOp::Save, E_ACCESSDENIED); }, Daily(8, 0),
         "loc=IPersistFile->Save, error=0x80070005"},
        {"service", [] { plat::scmtest::InjectFailure(plat::scmtest::ScmOp::OpenService, ERROR_ACCESS_DENIED); },
         Daily(8, 0), "Could not open Microsoft Task Scheduler service, error=5"},
    };
    for (const Case& c : cases) {
        ScopedLogCapture capture;
        c.arrange();
        EXPECT_THROW(m_scheduler.AddTask(c.schedule, &m_work, u"Failing"), CSCException) << c.what;
        EXPECT_TRUE(capture->Contains(c.logged)) << c.what;
        EXPECT_TRUE(WorkItemNames().empty()) << c.what;
    }
    // The events of the failed registrations went with them.
    std::int32_t id = m_scheduler.AddTask(Daily(8, 0), &m_work, u"Working");
    EXPECT_EQ(id, 5);
}

TEST_F(ScheduledTaskTest, ExistingEventNameRefusesTheTask)
{
    plat::sync::UniqueHandle squatter(plat::sync::CreateEvent(false, false, u"QW_SCHED_TASK_1"));
    ASSERT_TRUE(squatter);
    ScopedLogCapture capture;
    try {
        m_scheduler.AddTask(Daily(8, 0), &m_work, u"Task");
        ADD_FAILURE() << "added";
    } catch (const CSCException& e) {
        EXPECT_EQ(std::u16string(e.GetMessage()), u"Could not create scheduled task event handle for task");
    }
    EXPECT_TRUE(capture->Contains("Could not create scheduled task event handle for task with name Task 1, error=183"));
    EXPECT_TRUE(WorkItemNames().empty());
}

TEST_F(ScheduledTaskTest, TriggerProgramMustBeAbsoluteAndInAFolderOnlyItsOwnerWrites)
{
    CScheduler relative(m_clock);
    relative.Init(u"install");
    EXPECT_THROW(relative.AddTask(Daily(8, 0), &m_work, u"Relative"), CSCException);

    ::chmod(m_root.Join("install/bin").c_str(), 0777);
    EXPECT_THROW(m_scheduler.AddTask(Daily(8, 0), &m_work, u"Open"), CSCException);
    ::chmod(m_root.Join("install/bin").c_str(), 0755);
    EXPECT_NO_THROW(m_scheduler.AddTask(Daily(8, 0), &m_work, u"Closed"));
    EXPECT_EQ(WorkItemNames().size(), 1u);
}

TEST_F(ScheduledTaskTest, AnInstalledTriggerProgramMustBeTrustedToo)
{
    const std::string program = m_root.Join("install/bin/Jostlet");
    const std::pair<const char*, std::function<void()>> refused[] = {
        {"it is writable by group or others", [&] { ::chmod(program.c_str(), 0775); }},
        {"it is a symbolic link",
         [&] {
             std::filesystem::rename(program, program + ".real");
             std::filesystem::create_symlink(program + ".real", program);
         }},
        {"it is not a regular file",
         [&] {
             std::filesystem::remove(program);
             std::filesystem::create_directory(program);
         }},
    };
    for (const auto& [reason, spoil] : refused) {
        SCOPED_TRACE(reason);
        std::filesystem::remove_all(program);
        std::filesystem::remove(program + ".real");
        std::filesystem::copy_file(JOSTLET_PATH, program);
        ::chmod(program.c_str(), 0755);
        EXPECT_NO_THROW(m_scheduler.AddTask(Daily(8, 0), &m_work, u"Installed"));
        spoil();
        ScopedLogCapture capture;
        EXPECT_THROW(m_scheduler.AddTask(Daily(8, 0), &m_work, u"Spoiled"), CSCException);
        EXPECT_TRUE(capture->Contains("the trigger program " + program + " is not trusted: " + reason));
    }
    EXPECT_EQ(WorkItemNames().size(), std::size(refused));
}

TEST_F(ScheduledTaskTest, StoppedScheduleServiceIsStarted)
{
    ASSERT_EQ(plat::scmtest::InstallService(u"Schedule", SERVICE_AUTO_START, SERVICE_STOPPED), ERROR_SUCCESS);
    m_scheduler.AddTask(Daily(8, 0), &m_work, u"Task");
    SC_HANDLE manager = plat::OpenSCManager({}, {}, SC_MANAGER_CONNECT);
    SC_HANDLE service = plat::OpenService(manager, u"Schedule", SERVICE_QUERY_STATUS);
    SERVICE_STATUS status;
    ASSERT_TRUE(plat::QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    plat::CloseServiceHandle(service);
    plat::CloseServiceHandle(manager);
}

TEST_F(ScheduledTaskTest, IdsAboveNineHundredNinetyNineWork)
{
    auto task = std::make_shared<CScheduledTask>(&m_scheduler, m_installFolder, Daily(8, 0),
                                                 std::shared_ptr<IQWTask>(std::shared_ptr<IQWTask>(), &m_work),
                                                 u"Kestrova Send Logs Task", m_clock);
    task->SetTaskId(1234);
    EXPECT_EQ(task->GetName(), u"QW_SCHED_TASK_1234");
    EXPECT_EQ(task->GetWorkItemName(), u"Kestrova Send Logs Task 1234");
    EXPECT_EQ(WorkItemNames(), std::vector<std::u16string>{u"Kestrova Send Logs Task 1234.job"});
    SaveWorkItem(u"Kestrova Send Logs Task 12345");

    CScheduledTask::CleanupTasks(u"Kestrova Send Logs Task", {1234}, m_clock);
    EXPECT_EQ(WorkItemNames(), std::vector<std::u16string>{u"Kestrova Send Logs Task 1234.job"});
}

TEST_F(ScheduledTaskTest, RemovalAndShutdownDuringABlockedPromptAreSafe)
{
    m_clock.SetNow(LocalFileTime(2026, 1, 5, 8, 0));
    std::int32_t id = m_scheduler.AddTask(Daily(8, 0), &m_work, u"Blocked");
    m_work.Hold();
    Task(id)->Execute();
    ASSERT_TRUE(Eventually([&] { return m_work.prompts == 1; }));

    // A second start while the first still asks does not run it twice.
    ScopedLogCapture capture;
    Task(id)->Execute();
    EXPECT_TRUE(capture->Contains("is still running from an earlier start; this start is skipped."));

    m_scheduler.RemoveTask(id);
    ASSERT_TRUE(Eventually([&] { return !m_scheduler.IsTaskRegistered(id); }));
    // Only the run holds the task now; shutting down waits for it (on the clock),
    // but not forever.
    const std::uint64_t waits = m_clock.WaitsStarted();
    auto shutdown = std::async(std::launch::async, [&] { m_scheduler.Shutdown(); });
    ASSERT_TRUE(m_clock.AwaitWaitsStarted(waits + 1));
    m_clock.Advance((CScheduler::kWorkItemRunWaitMs - 1) * plat::kTicksPerMillisecond);
    EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    m_clock.Advance(plat::kTicksPerMillisecond);
    shutdown.get();
    EXPECT_TRUE(capture->Contains("work item runs had not ended"));
    EXPECT_EQ(WorkItemNames().size(), 1u);

    m_work.Release();
    ASSERT_TRUE(m_scheduler.GetWorkItemRuns().WaitForAll(plat::sync::INFINITE));
    EXPECT_EQ(m_work.prompts, 1);
    EXPECT_EQ(m_work.runs, 0); // removed while it asked: the answer is not acted on
    EXPECT_TRUE(WorkItemNames().empty());
}

// A shared work dropped by its owner and removed while its Prompt asks lives
// until that run has returned.
TEST_F(ScheduledTaskTest, ASharedWorkOutlivesItsRemovalDuringPrompt)
{
    m_clock.SetNow(LocalFileTime(2026, 1, 5, 8, 0));
    auto work = std::make_shared<Work>();
    const std::weak_ptr<Work> watched = work;
    std::int32_t id = m_scheduler.AddTask(Daily(8, 0), std::shared_ptr<IQWTask>(work), u"Shared");
    work->Hold();
    Task(id)->Execute();
    ASSERT_TRUE(Eventually([&] { return work->prompts == 1; }));

    Work* const raw = work.get();
    work.reset();
    m_scheduler.RemoveTask(id);
    ASSERT_TRUE(Eventually([&] { return !m_scheduler.IsTaskRegistered(id); }));
    EXPECT_FALSE(watched.expired());

    raw->Release();
    ASSERT_TRUE(m_scheduler.GetWorkItemRuns().WaitForAll(plat::sync::INFINITE));
    EXPECT_TRUE(Eventually([&] { return watched.expired(); }));
}

TEST_F(ScheduledTaskTest, RunnerStartsJostletWhichRunsTheWork)
{
    std::filesystem::copy_file(JOSTLET_PATH, m_root.Join("install/bin/Jostlet"));
    auto runner = std::make_shared<plat::TaskRunner>(m_clock);
    plat::AttachServiceImplementation(plat::kTaskSchedulerServiceName, runner);
    m_clock.SetNow(LocalFileTime(2026, 1, 5, 7, 59, 30));

    std::int32_t id = m_scheduler.AddTask(Daily(8, 0), &m_work, u"Kestrova Send Logs Task");
    EXPECT_TRUE(runner->IsRunning()); // AddTask started the Schedule service
    m_clock.AdvanceSeconds(45);       // 08:00:15
    ASSERT_TRUE(Eventually([&] { return m_work.runs == 1; }));
    EXPECT_EQ(m_work.prompts, 1);
    auto launches = runner->Launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].name, u"Kestrova Send Logs Task " + IntToString(id));

    runner->Stop();
    plat::AttachServiceImplementation(plat::kTaskSchedulerServiceName, {});
}

} // namespace
