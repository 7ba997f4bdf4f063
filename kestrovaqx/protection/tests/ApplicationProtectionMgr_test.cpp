#include "kestrovaqx/protection/ApplicationProtectionMgr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "common/SCException.h"
#include "common/Scheduler.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/Store/ExceptionRecord.h"
#include "kestrovaqx/protection/ApplicationStartHandler.h"
#include "platform/base/AwaitableCounter.h"
#include "platform/base/Clock.h"
#include "platform/base/HangGuard.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/base/Text.h"

namespace {

using namespace std::chrono_literals;

// A process of the test's own: it runs until the test closes its pipe (or it
// is killed).
class Child {
public:
    Child()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        m_pid = plat::testing::StartTestInOtherProcess("ProtectionChild.DISABLED_RunsUntilItsPipeCloses",
                                                       "KQX_PROTECTION_CHILD=1", fds[0]);
        ::close(fds[0]);
        m_pipe = fds[1];
    }
    ~Child()
    {
        End();
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    DWORD Pid() const { return static_cast<DWORD>(m_pid); }
    void End()
    {
        if (m_pipe >= 0) ::close(m_pipe);
        m_pipe = -1;
    }
    // Blocks until the child has ended; its wait status.
    int Reap()
    {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_reaped = true;
        return status;
    }
    bool Running()
    {
        int status = 0;
        return ::waitpid(m_pid, &status, WNOHANG) == 0;
    }

private:
    pid_t m_pid = -1;
    int m_pipe = -1;
    bool m_reaped = false;
};

TEST(ProtectionChild, DISABLED_RunsUntilItsPipeCloses)
{
    if (std::getenv("KQX_PROTECTION_CHILD") == nullptr) GTEST_SKIP();
    char c;
    while (::read(3, &c, 1) > 0) {
    }
}

// The search over a list the test keeps; what GetProcessInfo answers can be set
// apart from it (an id that has passed to another program since the search).
class FakeEnumerator final : public IProtectedAppEnumerator {
public:
    void SetProcesses(std::vector<CProcessInfo> processes)
    {
        std::lock_guard lock(m_mutex);
        m_processes = std::move(processes);
    }
    void SetWindows(std::vector<CWindowInfo> windows)
    {
        std::lock_guard lock(m_mutex);
        m_windows = std::move(windows);
    }
    void SetCurrent(DWORD pid, CProcessInfo now)
    {
        std::lock_guard lock(m_mutex);
        m_current.insert_or_assign(pid, std::move(now));
    }

    void GetProtectedApps(std::set<DWORD>& found, IProtectedAppMatcher& matcher,
                          std::map<DWORD, std::u16string>* imageNames) override
    {
        std::vector<CProcessInfo> processes;
        std::vector<CWindowInfo> windows;
        {
            std::lock_guard lock(m_mutex);
            processes = m_processes;
            windows = m_windows;
        }
        found.clear();
        if (imageNames) imageNames->clear();
        for (const CWindowInfo& w : windows) {
            if (matcher.IsMatchingWindow(w)) found.insert(w.GetProcessId());
        }
        for (const CProcessInfo& p : processes) {
            if (!matcher.IsMatchingProcess(p)) continue;
            found.insert(p.GetProcessId());
            if (imageNames) (*imageNames)[p.GetProcessId()] = p.GetProcessName();
        }
        searches.Increment();
    }

    CProcessInfo GetProcessInfo(DWORD pid) const override
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_current.find(pid); it != m_current.end()) return it->second;
        for (const CProcessInfo& p : m_processes) {
            if (p.GetProcessId() == pid) return p;
        }
        return CProcessInfo(false, u"", 0);
    }

    plat::AwaitableCounter searches;

private:
    mutable std::mutex m_mutex;
    std::vector<CProcessInfo> m_processes;
    std::vector<CWindowInfo> m_windows;
    std::map<DWORD, CProcessInfo> m_current;
};

class RecordingRecorder final : public IConfigExceptionRecorder {
public:
    void SaveException(CExceptionRecord& record) override { records.push_back(record); }
    std::vector<CExceptionRecord> records;
};

class CountingListener final : public IProtectionChangeListener {
public:
    void OnProtectedStatusChange() override { notices.Increment(); }
    plat::AwaitableCounter notices;
};

class NoWork final : public IQWTask {
public:
    void Prompt(TaskPromptResult&) override {}
    void DoIt() override {}
};

const char16_t* const kActionNames[] = {u"NoAction", u"StopTransition", u"RunScript", u"TerminateApplication"};

CProtectedAppSettings App(const char16_t* image, std::int32_t action, std::int32_t transitions, bool report = false)
{
    CProtectedAppSettings app;
    app.SetProtectionAction(kActionNames[action]);
    app.SetProtectedTransitions(transitions);
    app.SetReportProtectionEvents(report ? u"True" : u"False");
    app.AddExecutableImage(image);
    return app;
}

CAppProtSettings Settings(bool enforce, std::vector<CProtectedAppSettings> apps)
{
    CAppProtSettings settings;
    settings.SetEnabled(enforce);
    for (auto& app : apps) settings.AddApplication(std::move(app));
    return settings;
}

CProcessInfo Process(DWORD pid, const char16_t* name, bool network = false) { return CProcessInfo(network, name, pid); }

constexpr std::int32_t kShutdown = CProtectedAppSettings::Shutdown;
constexpr std::int32_t kSleep = CProtectedAppSettings::Sleep;
constexpr std::int32_t kStop = CProtectedAppSettings::StopTransition;
constexpr std::int32_t kScript = CProtectedAppSettings::RunScript;
constexpr std::int32_t kTerminate = CProtectedAppSettings::TerminateApplication;
constexpr std::int32_t kNoAction = CProtectedAppSettings::NoAction;

class ProtectionMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        scheduler.Init(u"/opt/kestrova");
        mgr.Init(&scheduler);
        mgr.SetListener(&listener);
    }
    void TearDown() override { scheduler.Shutdown(); }

    // The names of the registered tasks, sorted.
    std::vector<std::string> Tasks()
    {
        std::vector<std::string> names;
        for (std::int32_t id = 1; id < 2000; ++id) {
            if (scheduler.IsTaskRegistered(id)) names.push_back(plat::Utf16ToUtf8(scheduler.GetTask(id)->GetName()));
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string Wait(const Child& child) { return "WAIT_FOR_PROC_" + std::to_string(child.Pid()); }

    // Moves the clock past the poll interval and lets the check run.
    void Poll()
    {
        const std::uint64_t before = apps->searches.Value();
        clock.AdvanceSeconds(CAppProtSettings::kDefaultPollInterval);
        ASSERT_TRUE(apps->searches.AwaitAtLeast(before + 1, plat::testing::kHangGuard));
        ASSERT_TRUE(scheduler.AwaitIdle());
    }

    testsupport::ScopedStateRoot root;
    plat::ManualClock clock;
    CScheduler scheduler{clock};
    std::shared_ptr<FakeEnumerator> apps = std::make_shared<FakeEnumerator>();
    RecordingRecorder recorder;
    CountingListener listener;
    CApplicationProtectionMgr mgr{apps, &recorder};
};

TEST_F(ProtectionMgrTest, RunningSetAndItsWaitsFollowTheProcesses)
{
    Child first, second, shutdownOnly;
    apps->SetProcesses({Process(first.Pid(), u"EDITOR.EXE"), Process(second.Pid(), u"EDITOR.EXE"),
                        Process(shutdownOnly.Pid(), u"BACKUP.EXE")});
    testsupport::ScopedLogCapture log;
    mgr.OnAppProtSettingsChanged(
        Settings(true, {App(u"EDITOR.EXE", kStop, kSleep), App(u"BACKUP.EXE", kStop, kShutdown)}));

    // One wait per running process that protects a sleep, and one poll.
    std::vector<std::string> expected = {"POLL_FOR_PROTECTED_APPS", Wait(first), Wait(second)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Tasks(), expected);
    EXPECT_EQ(listener.notices.Value(), 1u);
    EXPECT_TRUE(mgr.AreProtectedAppsRunning(kShutdown, kStop)); // found by the shutdown-time query

    apps->SetProcesses({Process(second.Pid(), u"EDITOR.EXE"), Process(shutdownOnly.Pid(), u"BACKUP.EXE")});
    first.End();
    first.Reap();
    ASSERT_TRUE(scheduler.AwaitIdle());
    EXPECT_EQ(Tasks(), (std::vector<std::string>{"POLL_FOR_PROTECTED_APPS", Wait(second)}));
    EXPECT_EQ(listener.notices.Value(), 1u);

    apps->SetProcesses({Process(shutdownOnly.Pid(), u"BACKUP.EXE")});
    second.End();
    second.Reap();
    ASSERT_TRUE(listener.notices.AwaitAtLeast(2, plat::testing::kHangGuard));
    ASSERT_TRUE(scheduler.AwaitIdle());
    EXPECT_EQ(Tasks(), std::vector<std::string>{"POLL_FOR_PROTECTED_APPS"});
    EXPECT_EQ(listener.notices.Value(), 2u) << "the last one ending tells the listener once";
    // Each end ran its wait's work once: the ended process's handle stays
    // signalled, so a wait left behind would run again and again.
    for (const Child* child : {&first, &second}) {
        const std::string stopped = "Received notification that a protected application with PID " +
                                    std::to_string(child->Pid()) + " stopped.";
        std::size_t count = 0;
        for (const std::string& message : log->Messages()) count += message == stopped;
        EXPECT_EQ(count, 1u) << stopped;
    }

    // A process that starts is found by the next poll.
    Child third;
    apps->SetProcesses({Process(third.Pid(), u"EDITOR.EXE")});
    Poll();
    EXPECT_EQ(Tasks(), (std::vector<std::string>{"POLL_FOR_PROTECTED_APPS", Wait(third)}));
    EXPECT_EQ(listener.notices.Value(), 3u);
}

TEST_F(ProtectionMgrTest, EnforcementOffRemovesEveryTaskAndOnAgainPollsAgain)
{
    Child child;
    apps->SetProcesses({Process(child.Pid(), u"SAVER.EXE")});
    const CAppProtSettings on = Settings(true, {App(u"SAVER.EXE", kScript, kSleep)});
    mgr.OnAppProtSettingsChanged(on);
    EXPECT_EQ(Tasks(), (std::vector<std::string>{"POLL_FOR_PROTECTED_APPS", Wait(child)}));
    EXPECT_TRUE(mgr.IsSleepProtectionConfigured());

    CAppProtSettings off = on;
    off.SetEnabled(false);
    mgr.OnAppProtSettingsChanged(off);
    EXPECT_EQ(Tasks(), std::vector<std::string>{});
    EXPECT_FALSE(mgr.IsSleepProtectionConfigured());
    EXPECT_FALSE(mgr.AreProtectedAppsRunning(kSleep, kScript));

    mgr.OnAppProtSettingsChanged(on);
    ASSERT_EQ(Tasks().size(), 1u);
    EXPECT_EQ(Tasks()[0], "POLL_FOR_PROTECTED_APPS");
    Poll();
    Poll();

    mgr.OnServiceStop();
    EXPECT_EQ(Tasks(), std::vector<std::string>{});
}

TEST_F(ProtectionMgrTest, IntervalChangeRunsTheCheckAtOnceWithoutANewTask)
{
    Child child;
    apps->SetProcesses({Process(child.Pid(), u"EDITOR.EXE")});
    mgr.OnAppProtSettingsChanged(Settings(true, {App(u"EDITOR.EXE", kStop, kSleep)}));
    const std::size_t tasks = Tasks().size();

    CApplicationStartHandler poll;
    poll.RescheduleTask(&mgr, &scheduler, 60);
    const std::int32_t id = poll.GetTaskId();
    ASSERT_NE(id, 0);
    EXPECT_EQ(Tasks().size(), tasks + 1);
    const std::uint64_t searches = apps->searches.Value();

    poll.RescheduleTask(&mgr, &scheduler, 60); // unchanged: nothing runs
    EXPECT_EQ(apps->searches.Value(), searches);
    poll.RescheduleTask(&mgr, &scheduler, 30);
    EXPECT_GT(apps->searches.Value(), searches) << "the check ran on this thread";
    EXPECT_EQ(poll.GetTaskId(), id);
    EXPECT_EQ(Tasks().size(), tasks + 1);
    EXPECT_EQ(listener.notices.Value(), 1u);

    // A null scheduler only matters when there is no task yet.
    poll.RescheduleTask(&mgr, nullptr, 30);
    CApplicationStartHandler fresh;
    EXPECT_ANY_THROW(fresh.RescheduleTask(&mgr, nullptr, 30));
}

TEST_F(ProtectionMgrTest, ReportsRecordEachReportingProcessWithItsCode)
{
    apps->SetProcesses({Process(101, u"STOPPER.EXE"), Process(102, u"STOPPER.EXE", true), Process(201, u"ENDER.EXE"),
                        Process(301, u"SAVER.EXE"), Process(401, u"IDLE.EXE"), Process(501, u"QUIET.EXE"),
                        Process(601, u"GONE.EXE"), Process(701, u"DUAL.EXE")});
    apps->SetCurrent(601, CProcessInfo(false, u"", 0)); // ended before its record was written
    const CAppProtSettings settings = Settings(true, {
                                                         App(u"STOPPER.EXE", kStop, kShutdown, true),
                                                         App(u"ENDER.EXE", kTerminate, kShutdown | kSleep, true),
                                                         App(u"SAVER.EXE", kScript, kShutdown, true),
                                                         App(u"IDLE.EXE", kNoAction, kShutdown, true),
                                                         App(u"GONE.EXE", kNoAction, kShutdown, true),
                                                         App(u"QUIET.EXE", kStop, kShutdown, false),
                                                         // One program, two applications: a record for each.
                                                         App(u"DUAL.EXE", kScript, kShutdown, true),
                                                         App(u"DUAL.EXE", kTerminate, kShutdown, true),
                                                     });
    mgr.OnAppProtSettingsChanged(settings);
    EXPECT_EQ(Tasks(), std::vector<std::string>{}) << "nothing protects a sleep";

    mgr.ReportRunningProtApps(kShutdown);
    std::vector<std::pair<std::int32_t, std::string>> records;
    for (const CExceptionRecord& r : recorder.records) {
        EXPECT_EQ(r.GetUser(), u"");
        EXPECT_EQ(r.GetEventType(), 2000);
        records.emplace_back(r.GetEventCause(), plat::Utf16ToUtf8(r.GetDescription()));
    }
    EXPECT_EQ(records, (std::vector<std::pair<std::int32_t, std::string>>{
                           {1100, "ProcID=101,Name=STOPPER.EXE,IsNetwork=0,Transition=Shutdown"},
                           {1100, "ProcID=102,Name=STOPPER.EXE,IsNetwork=1,Transition=Shutdown"},
                           {1102, "ProcID=201,Name=ENDER.EXE,IsNetwork=0,Transition=Shutdown"},
                           {1102, "ProcID=701,Name=DUAL.EXE,IsNetwork=0,Transition=Shutdown"},
                           {1102, "ProcID=301,Name=SAVER.EXE,IsNetwork=0,Transition=Shutdown"},
                           {1102, "ProcID=701,Name=DUAL.EXE,IsNetwork=0,Transition=Shutdown"},
                           {1099, "ProcID=401,Name=IDLE.EXE,IsNetwork=0,Transition=Shutdown"},
                           {1099, "ProcID=0,Name=,IsNetwork=0,Transition=Shutdown"},
                       }));
    // The application that does not report still counts where reports do not matter.
    EXPECT_TRUE(mgr.AreProtectedAppsRunning(kShutdown, kStop));

    recorder.records.clear();
    mgr.ReportRunningProtApps(kSleep);
    ASSERT_EQ(recorder.records.size(), 1u);
    EXPECT_EQ(recorder.records[0].GetDescription(), u"ProcID=201,Name=ENDER.EXE,IsNetwork=0,Transition=Sleep");

    CAppProtSettings off = settings;
    off.SetEnabled(false);
    mgr.OnAppProtSettingsChanged(off);
    recorder.records.clear();
    mgr.ReportRunningProtApps(kShutdown);
    EXPECT_TRUE(recorder.records.empty());
    EXPECT_FALSE(mgr.AreProtectedAppsRunning(kShutdown, kStop));
}

TEST_F(ProtectionMgrTest, TerminationEndsOnlyTerminateApplicationsStillRunningTheirImage)
{
    Child doomed, stopper, reused, otherTransition;
    apps->SetProcesses({Process(doomed.Pid(), u"ENDME.EXE"), Process(stopper.Pid(), u"STOPPER.EXE"),
                        Process(reused.Pid(), u"ENDME.EXE"), Process(otherTransition.Pid(), u"LATER.EXE")});
    // Between the search and the kill this id passed to another program.
    apps->SetCurrent(reused.Pid(), Process(reused.Pid(), u"BYSTANDER"));
    mgr.OnAppProtSettingsChanged(Settings(true, {App(u"ENDME.EXE", kTerminate, kSleep),
                                                 App(u"STOPPER.EXE", kStop, kSleep),
                                                 App(u"LATER.EXE", kTerminate, kShutdown)}));

    mgr.TerminateAppsForTransition(kSleep);

    const int status = doomed.Reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(stopper.Running());
    EXPECT_TRUE(reused.Running());
    EXPECT_TRUE(otherTransition.Running());

    // Enforce off: nobody is ended.
    mgr.OnAppProtSettingsChanged(Settings(false, {App(u"LATER.EXE", kTerminate, kShutdown)}));
    mgr.TerminateAppsForTransition(kShutdown);
    EXPECT_TRUE(otherTransition.Running());
}

TEST_F(ProtectionMgrTest, ProcessWithoutRoomForItsWaitStaysProtectedUntilThePollSeesItEnd)
{
    mgr.OnAppProtSettingsChanged(Settings(true, {App(u"EDITOR.EXE", kStop, kSleep)}));
    ASSERT_EQ(Tasks(), std::vector<std::string>{"POLL_FOR_PROTECTED_APPS"});
    NoWork noWork;
    while (Tasks().size() < CScheduler::kMaxTasks) scheduler.AddInternalTask(0, &noWork, u"FILLER");
    EXPECT_THROW(scheduler.AddInternalTask(0, &noWork, u"FILLER"), CSCException);

    Child child;
    apps->SetProcesses({Process(child.Pid(), u"EDITOR.EXE")});
    testsupport::ScopedLogCapture log;
    Poll();
    EXPECT_TRUE(log->Contains("No wait for the end of protected process " + std::to_string(child.Pid())));
    EXPECT_EQ(listener.notices.Value(), 1u);
    EXPECT_TRUE(mgr.AreProtectedAppsRunning(kSleep, kStop));

    child.End();
    child.Reap();
    ASSERT_TRUE(scheduler.AwaitIdle());
    EXPECT_EQ(listener.notices.Value(), 1u) << "nothing waited for its end";
    apps->SetProcesses({});
    Poll();
    EXPECT_EQ(listener.notices.Value(), 2u);
}

} // namespace
