#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/base/HangGuard.h"
#include "platform/base/Text.h"
#include "platform/scm/Scm.h"
#include "platform/files/testsupport/HostileFiles.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/sync/Sync.h"
#include "platform/taskscheduler/TaskRunner.h"
#include "platform/taskscheduler/TaskScheduler.h"
#include "platform/taskscheduler/WorkItemStore.h"

using namespace plat;
using plat::testing::Hostile;
using plat::testing::HostileName;

namespace {

// Tests read local times as UTC.
class ScopedUtc {
public:
    ScopedUtc()
    {
        if (const char* old = std::getenv("TZ")) {
            m_had = true;
            m_old = old;
        }
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }
    ~ScopedUtc()
    {
        if (m_had)
            ::setenv("TZ", m_old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

SYSTEMTIME Local(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second = 0)
{
    SYSTEMTIME t;
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    return t;
}

FILETIME At(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second = 0)
{
    return FileTimeFromLocalSystemTime(Local(year, month, day, hour, minute, second));
}

TASK_TRIGGER Trigger(TASK_TRIGGER_TYPE type, WORD hour, WORD minute, WORD interval = 1, WORD days = 0)
{
    TASK_TRIGGER t;
    t.cbTriggerSize = kTaskTriggerSize;
    t.wBeginYear = 2026;
    t.wBeginMonth = 1;
    t.wBeginDay = 1;
    t.wStartHour = hour;
    t.wStartMinute = minute;
    t.TriggerType = type;
    if (type == TASK_TIME_TRIGGER_DAILY) t.Type.Daily.DaysInterval = interval;
    if (type == TASK_TIME_TRIGGER_WEEKLY) {
        t.Type.Weekly.WeeksInterval = interval;
        t.Type.Weekly.rgfDaysOfTheWeek = days;
    }
    return t;
}

class TaskSchedulerTest : public ::testing::Test {
protected:
    TaskSchedulerTest() { EXPECT_EQ(CreateTaskScheduler(m_scheduler, m_clock), S_OK); }
    ~TaskSchedulerTest() override { tstest::ClearInjectedFailures(); }

    // Saves a work item with one trigger; the application and parameters as given.
    void SaveItem(std::u16string_view name, const TASK_TRIGGER& trigger, std::u16string_view application = u"/bin/true",
                  std::u16string_view parameters = {}, DWORD flags = TASK_FLAG_HIDDEN)
    {
        CComPtr<ITask> task;
        ASSERT_EQ(m_scheduler->NewWorkItem(name, task), S_OK);
        ASSERT_EQ(task->SetApplicationName(application), S_OK);
        ASSERT_EQ(task->SetParameters(parameters), S_OK);
        ASSERT_EQ(task->SetFlags(flags), S_OK);
        WORD index = 0;
        CComPtr<ITaskTrigger> created;
        ASSERT_EQ(task->CreateTrigger(&index, created), S_OK);
        ASSERT_EQ(created->SetTrigger(&trigger), S_OK);
        CComPtr<IPersistFile> file;
        ASSERT_EQ(task.QueryInterface(file), S_OK);
        ASSERT_EQ(file->Save(nullptr, TRUE_), S_OK);
    }

    ScopedUtc m_utc;
    plat::testing::TempStateRoot m_root;
    ManualClock m_clock{At(2026, 1, 1, 0, 0)};
    CComPtr<ITaskScheduler> m_scheduler;
};

TEST_F(TaskSchedulerTest, WorkItemsPersistOneOwnerOnlyFileEach)
{
    SaveItem(u"Kestrova Send Logs Task 12", Trigger(TASK_TIME_TRIGGER_DAILY, 22, 0), u"/opt/k/bin/Jostlet",
             u"QW_SCHED_TASK_12", TASK_FLAG_HIDDEN | TASK_FLAG_SYSTEM_REQUIRED);

    struct stat st {};
    ASSERT_EQ(::stat((WorkItemFolder() + "/Kestrova Send Logs Task 12.job").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(WorkItemFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Another scheduler object (as after a restart) reads the same item, by either name.
    CComPtr<ITaskScheduler> other;
    ASSERT_EQ(CreateTaskScheduler(other, m_clock), S_OK);
    CComPtr<ITask> task;
    ASSERT_EQ(other->Activate(u"Kestrova Send Logs Task 12.job", task), S_OK);
    std::u16string text;
    DWORD flags = 0;
    EXPECT_EQ(task->GetApplicationName(&text), S_OK);
    EXPECT_EQ(text, u"/opt/k/bin/Jostlet");
    EXPECT_EQ(task->GetParameters(&text), S_OK);
    EXPECT_EQ(text, u"QW_SCHED_TASK_12");
    EXPECT_EQ(task->GetFlags(&flags), S_OK);
    EXPECT_EQ(flags, 0x1200u);
    CComPtr<ITaskTrigger> trigger;
    ASSERT_EQ(task->GetTrigger(0, trigger), S_OK);
    EXPECT_EQ(trigger->GetTriggerString(&text), S_OK);
    EXPECT_EQ(text, u"At 22:00 every day, starting 2026-01-01");

    CComPtr<IPersistFile> file;
    ASSERT_EQ(task.QueryInterface(file), S_OK);
    ASSERT_EQ(file->GetCurFile(&text), S_OK);
    EXPECT_EQ(text.substr(text.rfind(u'/') + 1), u"Kestrova Send Logs Task 12.job");
}

TEST_F(TaskSchedulerTest, ExistingAndMissingNamesAnswerWithTheirCodes)
{
    SaveItem(u"Item 1", Trigger(TASK_TIME_TRIGGER_ONCE, 8, 0));
    CComPtr<ITask> task;
    EXPECT_EQ(m_scheduler->NewWorkItem(u"Item 1", task), static_cast<HRESULT>(0x80070050u));
    EXPECT_EQ(m_scheduler->Activate(u"Item 2", task), static_cast<HRESULT>(0x80070002u));
    EXPECT_EQ(m_scheduler->Delete(u"Item 1.job"), S_OK);
    EXPECT_EQ(m_scheduler->Delete(u"Item 1"), static_cast<HRESULT>(0x80070002u));
    for (std::u16string_view bad : {u"", u"../x", u"a\\b", u".hidden", u"line\nbreak"})
        EXPECT_EQ(m_scheduler->NewWorkItem(bad, task), HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
}

TEST_F(TaskSchedulerTest, EnumerationComesFiveAtATime)
{
    for (int i = 1; i <= 7; ++i)
        SaveItem(u"Item " + std::u16string(1, static_cast<char16_t>(u'0' + i)), Trigger(TASK_TIME_TRIGGER_ONCE, 8, 0));
    CComPtr<IEnumWorkItems> items;
    ASSERT_EQ(m_scheduler->Enum(items), S_OK);
    std::vector<std::u16string> names;
    ULONG fetched = 0;
    EXPECT_EQ(items->Next(5, &names, &fetched), S_OK);
    EXPECT_EQ(fetched, 5u);
    EXPECT_EQ(names.front(), u"Item 1.job");
    EXPECT_EQ(items->Next(5, &names, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(names.back(), u"Item 7.job");
    EXPECT_EQ(items->Next(5, &names, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
}

TEST_F(TaskSchedulerTest, TriggersAreCheckedAndDeletedByIndex)
{
    CComPtr<ITask> task;
    ASSERT_EQ(m_scheduler->NewWorkItem(u"Item", task), S_OK);
    WORD index = 0;
    CComPtr<ITaskTrigger> first, second;
    ASSERT_EQ(task->CreateTrigger(&index, first), S_OK);
    ASSERT_EQ(task->CreateTrigger(&index, second), S_OK);
    EXPECT_EQ(index, 1);

    TASK_TRIGGER noDay = Trigger(TASK_TIME_TRIGGER_WEEKLY, 8, 0, 1, 0);
    TASK_TRIGGER zeroInterval = Trigger(TASK_TIME_TRIGGER_DAILY, 8, 0, 0);
    TASK_TRIGGER badSize = Trigger(TASK_TIME_TRIGGER_ONCE, 8, 0);
    badSize.cbTriggerSize = 44;
    TASK_TRIGGER badTime = Trigger(TASK_TIME_TRIGGER_ONCE, 24, 0);
    TASK_TRIGGER endBeforeBegin = Trigger(TASK_TIME_TRIGGER_DAILY, 8, 0);
    endBeforeBegin.rgFlags = TASK_TRIGGER_FLAG_HAS_END_DATE;
    endBeforeBegin.wEndYear = 2025;
    endBeforeBegin.wEndMonth = 12;
    endBeforeBegin.wEndDay = 31;
    for (const TASK_TRIGGER& bad : {noDay, zeroInterval, badSize, badTime, endBeforeBegin})
        EXPECT_EQ(first->SetTrigger(&bad), E_INVALIDARG);
    TASK_TRIGGER monthly = Trigger(TASK_TIME_TRIGGER_MONTHLYDATE, 8, 0);
    EXPECT_EQ(first->SetTrigger(&monthly), E_NOTIMPL);

    TASK_TRIGGER once = Trigger(TASK_TIME_TRIGGER_ONCE, 9, 30);
    ASSERT_EQ(second->SetTrigger(&once), S_OK);
    EXPECT_EQ(task->DeleteTrigger(0), S_OK);
    TASK_TRIGGER read;
    EXPECT_EQ(first->GetTrigger(&read), SCHED_E_TRIGGER_NOT_FOUND);
    CComPtr<ITaskTrigger> nowFirst;
    ASSERT_EQ(task->GetTrigger(0, nowFirst), S_OK);
    ASSERT_EQ(nowFirst->GetTrigger(&read), S_OK);
    EXPECT_EQ(read.wStartMinute, 30);
    EXPECT_EQ(task->DeleteTrigger(1), SCHED_E_TRIGGER_NOT_FOUND);
}

TEST(TriggerStarts, FollowTheCalendar)
{
    ScopedUtc utc;
    TASK_TRIGGER monWed = Trigger(TASK_TIME_TRIGGER_WEEKLY, 8, 0, 1, TASK_MONDAY | TASK_WEDNESDAY);
    TASK_TRIGGER everyOtherWeek = Trigger(TASK_TIME_TRIGGER_WEEKLY, 8, 0, 2, TASK_MONDAY);
    TASK_TRIGGER daily = Trigger(TASK_TIME_TRIGGER_DAILY, 22, 0);
    TASK_TRIGGER dailyEnding = daily;
    dailyEnding.rgFlags = TASK_TRIGGER_FLAG_HAS_END_DATE;
    dailyEnding.wEndYear = 2026;
    dailyEnding.wEndMonth = 1;
    dailyEnding.wEndDay = 2;
    TASK_TRIGGER once = Trigger(TASK_TIME_TRIGGER_ONCE, 0, 0);
    once.wBeginDay = 3;
    TASK_TRIGGER disabled = daily;
    disabled.rgFlags = TASK_TRIGGER_FLAG_DISABLED;

    struct Case {
        const char* what;
        TASK_TRIGGER trigger;
        FILETIME after;
        FILETIME expected;
    } cases[] = {
        // 2026-01-01 is a Thursday.
        {"weekly: next Monday", monWed, At(2026, 1, 1, 0, 0), At(2026, 1, 5, 8, 0)},
        {"weekly: Monday's start is past", monWed, At(2026, 1, 5, 8, 0), At(2026, 1, 7, 8, 0)},
        {"weekly: every other week", everyOtherWeek, At(2026, 1, 5, 9, 0), At(2026, 1, 19, 8, 0)},
        {"daily: same day", daily, At(2026, 1, 1, 21, 59), At(2026, 1, 1, 22, 0)},
        {"daily: next day", daily, At(2026, 1, 1, 22, 0), At(2026, 1, 2, 22, 0)},
        {"daily: after the end date", dailyEnding, At(2026, 1, 2, 22, 0), 0},
        {"once: before", once, At(2026, 1, 2, 12, 0), At(2026, 1, 3, 0, 0)},
        {"once: past", once, At(2026, 1, 3, 0, 0), 0},
        {"disabled", disabled, At(2026, 1, 1, 0, 0), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(NextTriggerStart(c.trigger, c.after), c.expected) << c.what;
}

TEST_F(TaskSchedulerTest, RunTimesCarryTheirSuccessCodes)
{
    CComPtr<ITask> task;
    ASSERT_EQ(m_scheduler->NewWorkItem(u"Item", task), S_OK);
    SYSTEMTIME time = Local(1999, 1, 1, 1, 1);
    EXPECT_EQ(task->GetNextRunTime(&time), SCHED_S_TASK_NO_VALID_TRIGGERS);
    EXPECT_EQ(time.wYear, 0);
    EXPECT_EQ(task->GetMostRecentRunTime(&time), SCHED_S_TASK_HAS_NOT_RUN);

    SaveItem(u"Daily", Trigger(TASK_TIME_TRIGGER_DAILY, 22, 0));
    TASK_TRIGGER past = Trigger(TASK_TIME_TRIGGER_ONCE, 0, 0);
    past.wBeginYear = 2025;
    SaveItem(u"Past", past);
    m_clock.SetNow(At(2026, 1, 1, 22, 0, 30));

    ASSERT_EQ(m_scheduler->Activate(u"Daily", task), S_OK);
    EXPECT_EQ(task->GetNextRunTime(&time), S_OK);
    EXPECT_EQ(FileTimeFromLocalSystemTime(time), At(2026, 1, 2, 22, 0));
    ASSERT_EQ(tstest::SetMostRecentRunTime(u"Daily", At(2026, 1, 1, 22, 0)), S_OK);
    ASSERT_EQ(m_scheduler->Activate(u"Daily", task), S_OK);
    EXPECT_EQ(task->GetMostRecentRunTime(&time), S_OK);
    EXPECT_EQ(FileTimeFromLocalSystemTime(time), At(2026, 1, 1, 22, 0));

    CComPtr<ITask> pastTask;
    ASSERT_EQ(m_scheduler->Activate(u"Past", pastTask), S_OK);
    EXPECT_EQ(pastTask->GetNextRunTime(&time), SCHED_S_TASK_NO_MORE_RUNS);
}

TEST_F(TaskSchedulerTest, SaveKeepsTheRunStateTheRunnerRecorded)
{
    SaveItem(u"Item", Trigger(TASK_TIME_TRIGGER_DAILY, 22, 0));
    CComPtr<ITask> snapshot;
    ASSERT_EQ(m_scheduler->Activate(u"Item", snapshot), S_OK);
    ASSERT_EQ(tstest::SetMostRecentRunTime(u"Item", At(2026, 1, 1, 22, 0)), S_OK);

    ASSERT_EQ(snapshot->SetComment(u"changed"), S_OK);
    CComPtr<IPersistFile> file;
    ASSERT_EQ(snapshot.QueryInterface(file), S_OK);
    ASSERT_EQ(file->Save(nullptr, TRUE_), S_OK);

    CComPtr<ITask> reread;
    ASSERT_EQ(m_scheduler->Activate(u"Item", reread), S_OK);
    SYSTEMTIME time;
    EXPECT_EQ(reread->GetMostRecentRunTime(&time), S_OK);
    std::u16string comment;
    reread->GetComment(&comment);
    EXPECT_EQ(comment, u"changed");
}

// Whatever stands in a work item's place (or the lock's, or the wake journal's)
// is refused, never waited on or followed outside the state root.
TEST_F(TaskSchedulerTest, AWorkItemFileThatIsNotAPlainFileUnderItsCapIsRefused)
{
    plat::testing::HostileFiles hostile;
    TaskRunner runner(m_clock);
    const std::string item = WorkItemFolder() + "/Item.job";
    for (Hostile kind : plat::testing::kEveryHostile) {
        SCOPED_TRACE(HostileName(kind));
        hostile.Put(item, kind, tsdetail::kMaxWorkItemSize);
        const HRESULT refused = HRESULT_FROM_WIN32(plat::testing::RefusalOf(kind));
        CComPtr<ITask> task;
        EXPECT_EQ(m_scheduler->Activate(u"Item", task), refused);
        EXPECT_EQ(runner.RunNow(u"Item"), refused);
        EXPECT_TRUE(hostile.StillThere(item, kind, tsdetail::kMaxWorkItemSize));
        EXPECT_TRUE(hostile.OutsideUntouched());
    }
    EXPECT_TRUE(runner.Launches().empty());
    std::filesystem::remove_all(item);

    SaveItem(u"Item", Trigger(TASK_TIME_TRIGGER_DAILY, 22, 0), u"/bin/true", {}, TASK_FLAG_SYSTEM_REQUIRED);
    for (Hostile kind : plat::testing::kHostileButSize) {
        SCOPED_TRACE(std::string("lock: ") + HostileName(kind));
        hostile.Put(WorkItemFolder() + "/.lock", kind);
        CComPtr<ITask> task;
        EXPECT_EQ(m_scheduler->Activate(u"Item", task), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
        EXPECT_TRUE(hostile.OutsideUntouched());
    }
    std::filesystem::remove_all(WorkItemFolder() + "/.lock");
    // The wake journal is a record for people: the start goes ahead without it.
    for (Hostile kind : plat::testing::kHostileButSize) {
        SCOPED_TRACE(std::string("wake journal: ") + HostileName(kind));
        hostile.Put(WorkItemFolder() + "/wake.journal", kind);
        EXPECT_EQ(runner.RunNow(u"Item"), S_OK);
        EXPECT_TRUE(hostile.StillThere(WorkItemFolder() + "/wake.journal", kind));
        EXPECT_TRUE(hostile.OutsideUntouched());
    }
}

TEST_F(TaskSchedulerTest, AWorkItemThatWouldPassTheCapIsNotSaved)
{
    CComPtr<ITask> task;
    ASSERT_EQ(m_scheduler->NewWorkItem(u"Item", task), S_OK);
    ASSERT_EQ(task->SetApplicationName(u"/bin/true"), S_OK);
    ASSERT_EQ(task->SetComment(std::u16string(tsdetail::kMaxWorkItemSize, u'x')), S_OK);
    CComPtr<IPersistFile> file;
    ASSERT_EQ(task.QueryInterface(file), S_OK);
    EXPECT_EQ(file->Save(nullptr, TRUE_), HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE));
    CComPtr<ITask> saved;
    EXPECT_EQ(m_scheduler->Activate(u"Item", saved), TS_E_WORK_ITEM_NOT_FOUND);
}

TEST_F(TaskSchedulerTest, DamagedFileIsReportedButStillListedAndDeletable)
{
    SaveItem(u"Item", Trigger(TASK_TIME_TRIGGER_DAILY, 22, 0));
    std::string path = WorkItemFolder() + "/Item.job";
    std::ifstream in(path);
    std::stringstream whole;
    whole << in.rdbuf();
    std::string text = whole.str();
    std::ofstream(path, std::ios::trunc) << text.substr(0, text.size() / 2); // cut mid-file

    CComPtr<ITask> task;
    EXPECT_EQ(m_scheduler->Activate(u"Item", task), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    CComPtr<IEnumWorkItems> items;
    ASSERT_EQ(m_scheduler->Enum(items), S_OK);
    std::vector<std::u16string> names;
    items->Next(5, &names, nullptr);
    EXPECT_EQ(names, std::vector<std::u16string>{u"Item.job"});
    EXPECT_EQ(m_scheduler->Delete(u"Item.job"), S_OK);
}

TEST_F(TaskSchedulerTest, InjectedFailuresChangeNothing)
{
    tstest::InjectFailure(tstest::TsOp::Create, static_cast<HRESULT>(0x80080005u));
    CComPtr<ITaskScheduler> scheduler;
    EXPECT_EQ(CreateTaskScheduler(scheduler, m_clock), static_cast<HRESULT>(0x80080005u));
    EXPECT_FALSE(scheduler);

    SaveItem(u"Item", Trigger(TASK_TIME_TRIGGER_DAILY, 22, 0));
    CComPtr<ITask> task;
    ASSERT_EQ(m_scheduler->Activate(u"Item", task), S_OK);
    task->SetComment(u"new");
    tstest::InjectFailure(tstest::TsOp::Save, E_ACCESSDENIED);
    CComPtr<IPersistFile> file;
    ASSERT_EQ(task.QueryInterface(file), S_OK);
    EXPECT_EQ(file->Save(nullptr, TRUE_), E_ACCESSDENIED);
    tstest::InjectFailure(tstest::TsOp::Delete, E_ACCESSDENIED);
    EXPECT_EQ(m_scheduler->Delete(u"Item"), E_ACCESSDENIED);

    CComPtr<ITask> reread;
    ASSERT_EQ(m_scheduler->Activate(u"Item", reread), S_OK);
    std::u16string comment;
    reread->GetComment(&comment);
    EXPECT_EQ(comment, u"");
}

TEST(TaskRunnerParameters, SplitAtBlanksWithQuotedParts)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(TaskRunner::SplitParameters(u"QW_SCHED_TASK_12"), V{"QW_SCHED_TASK_12"});
    EXPECT_EQ(TaskRunner::SplitParameters(u"  a  b "), (V{"a", "b"}));
    EXPECT_EQ(TaskRunner::SplitParameters(u"\"with blank\" x \"\""), (V{"with blank", "x", ""}));
    EXPECT_EQ(TaskRunner::SplitParameters(u"a;rm -rf"), (V{"a;rm", "-rf"})); // no shell
    EXPECT_TRUE(TaskRunner::SplitParameters(u"").empty());
}

// Waits on the real clock for a child process's effect, bounded only against a hang.
bool WaitSignalled(sync::HANDLE event)
{
    const DWORD guardMs = static_cast<DWORD>(plat::testing::kHangGuard.count());
    return sync::WaitForSingleObject(event, guardMs) == sync::WAIT_OBJECT_0;
}

// The runner's thread has no hook for what it has done: its state is looked at
// until it holds, bounded only against a hang.
template <class F>
bool Eventually(F condition)
{
    const auto until = std::chrono::steady_clock::now() + plat::testing::kHangGuard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(TaskSchedulerTest, RunnerStartsDueItemsOnItsClock)
{
    sync::UniqueHandle event(sync::CreateEvent(false, false, u"QW_SCHED_TASK_3"));
    ASSERT_TRUE(event);
    SaveItem(u"Task 3", Trigger(TASK_TIME_TRIGGER_DAILY, 8, 0), Utf8ToUtf16(JOSTLET_PATH), u"QW_SCHED_TASK_3",
             TASK_FLAG_HIDDEN | TASK_FLAG_SYSTEM_REQUIRED);
    SaveItem(u"Later", Trigger(TASK_TIME_TRIGGER_DAILY, 9, 0), u"/bin/false");

    m_clock.SetNow(At(2026, 1, 1, 7, 59, 30));
    TaskRunner runner(m_clock);
    // The runner looks at every move of a manual clock, then waits on it again.
    const std::uint64_t waits = m_clock.WaitsStarted();
    ASSERT_EQ(runner.Start(), ERROR_SUCCESS);
    ASSERT_TRUE(m_clock.AwaitWaitsStarted(waits + 1));
    m_clock.AdvanceSeconds(10);
    ASSERT_TRUE(m_clock.AwaitWaitsStarted(waits + 2));
    EXPECT_TRUE(runner.Launches().empty()); // 07:59:40: nothing due yet
    m_clock.AdvanceSeconds(25); // 08:00:05
    ASSERT_TRUE(WaitSignalled(event.get()));
    ASSERT_TRUE(Eventually([&] {
        auto launches = runner.Launches();
        return launches.size() == 1 && launches[0].exitStatus == 0;
    }));
    runner.Stop();
    EXPECT_FALSE(runner.IsRunning());
    EXPECT_EQ(runner.Launches()[0].name, u"Task 3");

    CComPtr<ITask> task;
    ASSERT_EQ(m_scheduler->Activate(u"Task 3", task), S_OK);
    SYSTEMTIME time;
    ASSERT_EQ(task->GetMostRecentRunTime(&time), S_OK);
    EXPECT_EQ(time.wHour, 8);
    std::ifstream journal(WorkItemFolder() + "/wake.journal");
    std::string line;
    std::getline(journal, line);
    EXPECT_NE(line.find(" Task 3"), std::string::npos);
}

// On the system clock the runner sleeps until the earliest start of any item,
// and learns of items saved or deleted meanwhile from the folder.
TEST_F(TaskSchedulerTest, RunnerOnTheSystemClockWaitsForTheEarliestStart)
{
    SystemClock system;
    TaskRunner runner(system);
    ASSERT_EQ(runner.Start(), ERROR_SUCCESS);
    auto once = [](WORD year) {
        TASK_TRIGGER trigger = Trigger(TASK_TIME_TRIGGER_ONCE, 8, 0);
        trigger.wBeginYear = year;
        return trigger;
    };
    SaveItem(u"Later", once(2099));
    EXPECT_TRUE(Eventually([&] { return runner.NextStart() == At(2099, 1, 1, 8, 0); }));
    SaveItem(u"Sooner", once(2098));
    EXPECT_TRUE(Eventually([&] { return runner.NextStart() == At(2098, 1, 1, 8, 0); }));
    SaveItem(u"Disabled", once(2097), u"/bin/true", {}, TASK_FLAG_DISABLED);
    ASSERT_EQ(m_scheduler->Delete(u"Sooner"), S_OK);
    EXPECT_TRUE(Eventually([&] { return runner.NextStart() == At(2099, 1, 1, 8, 0); }));
    EXPECT_TRUE(runner.Launches().empty());
    runner.Stop();
    EXPECT_FALSE(runner.IsRunning());
}

TEST_F(TaskSchedulerTest, RunNowAndTheScheduleService)
{
    auto runner = std::make_shared<TaskRunner>(m_clock);
    AttachServiceImplementation(kTaskSchedulerServiceName, runner);
    SC_HANDLE manager = OpenSCManager({}, {}, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenService(manager, u"Schedule", SERVICE_QUERY_STATUS | SERVICE_START);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status;
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_TRUE(StartService(service, 0, nullptr));
    EXPECT_TRUE(runner->IsRunning());
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    EXPECT_EQ(runner->RunNow(u"Missing"), TS_E_WORK_ITEM_NOT_FOUND);
    SaveItem(u"Relative", Trigger(TASK_TIME_TRIGGER_ONCE, 8, 0), u"bin/Jostlet");
    EXPECT_EQ(runner->RunNow(u"Relative"), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));

    sync::UniqueHandle event(sync::CreateEvent(false, false, u"QW_SCHED_TASK_4"));
    SaveItem(u"Task 4", Trigger(TASK_TIME_TRIGGER_ONCE, 8, 0), Utf8ToUtf16(JOSTLET_PATH), u"QW_SCHED_TASK_4");
    EXPECT_EQ(runner->RunNow(u"Task 4.job"), S_OK);
    EXPECT_TRUE(WaitSignalled(event.get()));
    runner->Stop();
    AttachServiceImplementation(kTaskSchedulerServiceName, {});
}

} // namespace
