#include <gtest/gtest.h>

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/HangGuard.h"
#include "platform/power/PowerActions.h"
#include "platform/power/PowerStatus.h"
#include "platform/power/PowerStatusFile.h"
#include "platform/scm/Scm.h"
#include "platform/scm/StopSignals.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/window/Messages.h"
#include "platform/window/SessionMessages.h"
#include "platform/window/WindowList.h"

using namespace plat;

namespace {

// A service program as the dispatcher sees it: plain functions over shared state.
struct Program {
    std::mutex mutex;
    std::condition_variable changed;
    bool mayReportRunning = true;
    bool stopAsked = false;
    DWORD reported = 0; // the last state the service reported
    SERVICE_STATUS_HANDLE handle = nullptr;
    struct Control {
        DWORD control, eventType;
        std::vector<BYTE> settingData;
        GUID setting;
        BYTE acLine;
    };
    std::vector<Control> controls;

    void Report(DWORD state, DWORD accepted)
    {
        SERVICE_STATUS status;
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status.dwCurrentState = state;
        status.dwControlsAccepted = accepted;
        SetServiceStatus(handle, &status);
        std::lock_guard lock(mutex);
        reported = state;
        changed.notify_all();
    }
};
Program* g_program = nullptr;

// How long a wait for another thread or process may take before the test fails.
constexpr auto kPatience = plat::testing::kHangGuard;

// The work of another process: this test program run again for one disabled test
// (posix_spawn, never a fork of this threaded program). The helper ends the
// process with kHelperDone once it has done all it must, so a helper that did not
// run, or failed, is told apart.
constexpr const char* kHelperVariable = "KESTROVA_SCM_TEST_HELPER";
constexpr int kHelperDone = 42;

[[noreturn]] void HelperDone()
{
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : kHelperDone);
}

int RunHelper(const std::string& testName)
{
    std::string filter = "--gtest_filter=" + testName;
    char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(),
                    const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    environment.push_back(std::string(kHelperVariable) + "=1");
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

DWORD Handler(DWORD control, DWORD eventType, void* eventData, void* context)
{
    auto& program = *static_cast<Program*>(context);
    Program::Control seen{control, eventType, {}, {}, 0};
    if (eventType == PBT_POWERSETTINGCHANGE && eventData) {
        auto* setting = static_cast<POWERBROADCAST_SETTING*>(eventData);
        seen.setting = setting->PowerSetting;
        seen.settingData.assign(setting->Data, setting->Data + setting->DataLength);
    }
    SYSTEM_POWER_STATUS power;
    if (GetSystemPowerStatus(&power)) seen.acLine = power.ACLineStatus;
    std::lock_guard lock(program.mutex);
    program.controls.push_back(seen);
    if (control == SERVICE_CONTROL_STOP) program.stopAsked = true;
    program.changed.notify_all();
    return control >= 128 ? ERROR_CALL_NOT_IMPLEMENTED : ERROR_SUCCESS;
}

void ServiceMain(DWORD, char16_t** argv)
{
    Program& program = *g_program;
    program.handle = RegisterServiceCtrlHandlerEx(argv[0], Handler, &program);
    RegisterPowerSettingNotification(program.handle, GUID_MONITOR_POWER_ON, DEVICE_NOTIFY_SERVICE_HANDLE);
    program.Report(SERVICE_START_PENDING, 0);
    {
        std::unique_lock lock(program.mutex);
        program.changed.wait(lock, [&] { return program.mayReportRunning; });
    }
    program.Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT);
    {
        std::unique_lock lock(program.mutex);
        program.changed.wait(lock, [&] { return program.stopAsked; });
    }
    program.Report(SERVICE_STOP_PENDING, 0);
    program.Report(SERVICE_STOPPED, 0);
}

class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest()
    {
        g_program = &m_program;
        scmtest::SetInProcessDispatcher(true);
        EXPECT_EQ(scmtest::InstallService(u"KestrovaQX", SERVICE_AUTO_START, SERVICE_STOPPED), ERROR_SUCCESS);
    }
    ~DispatcherTest() override
    {
        if (m_dispatcher.joinable()) {
            {
                std::lock_guard lock(m_program.mutex);
                m_program.mayReportRunning = m_program.stopAsked = true;
            }
            m_program.changed.notify_all();
            m_dispatcher.join();
        }
        scmtest::SetInProcessDispatcher(std::nullopt);
        SetPowerStatusOverride(std::nullopt);
        g_program = nullptr;
    }

    void StartDispatcher()
    {
        m_dispatcher = std::thread([this] {
            static const SERVICE_TABLE_ENTRY table[] = {{u"KestrovaQX", ServiceMain}, {nullptr, nullptr}};
            m_dispatched = StartServiceCtrlDispatcher(table);
        });
    }

    DWORD State()
    {
        SC_HANDLE manager = OpenSCManager({}, {}, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenService(manager, u"KestrovaQX", SERVICE_QUERY_STATUS);
        SERVICE_STATUS status;
        DWORD state = service && QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        return state;
    }

    // Waits for the service to report the state; the manager then knows it. The
    // bound only keeps a fault from hanging the run.
    void WaitForState(DWORD state)
    {
        {
            std::unique_lock lock(m_program.mutex);
            ASSERT_TRUE(m_program.changed.wait_for(lock, kPatience, [&] { return m_program.reported == state; }));
        }
        ASSERT_EQ(State(), state);
    }

    std::vector<Program::Control> Controls()
    {
        std::lock_guard lock(m_program.mutex);
        return m_program.controls;
    }

    plat::testing::TempStateRoot m_root;
    Program m_program;
    std::thread m_dispatcher;
    bool m_dispatched = false;
};

TEST_F(DispatcherTest, RefusesWithoutTheManagerOrTheService)
{
    static const SERVICE_TABLE_ENTRY table[] = {{u"KestrovaQX", ServiceMain}, {nullptr, nullptr}};
    scmtest::SetInProcessDispatcher(false);
    EXPECT_FALSE(StartServiceCtrlDispatcher(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);

    scmtest::SetInProcessDispatcher(true);
    static const SERVICE_TABLE_ENTRY unknown[] = {{u"Unknown", ServiceMain}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcher(unknown));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    ASSERT_EQ(scmtest::InstallService(u"KestrovaQX", SERVICE_DISABLED, SERVICE_STOPPED), ERROR_SUCCESS);
    EXPECT_FALSE(StartServiceCtrlDispatcher(table));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);

    // Outside ServiceMain of a hosted service there is nothing to register with.
    EXPECT_EQ(RegisterServiceCtrlHandlerEx(u"KestrovaQX", Handler, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(DispatcherTest, ControlsAndSystemNoticesReachTheHandler)
{
    StartDispatcher();
    WaitForState(SERVICE_RUNNING);

    SC_HANDLE manager = OpenSCManager({}, {}, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenService(manager, u"KestrovaQX", SERVICE_ALL_ACCESS);
    SERVICE_STATUS status;
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    SERVICE_STATUS_PROCESS process;
    ASSERT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, &process));
    EXPECT_EQ(process.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(process.dwProcessId, static_cast<DWORD>(::getpid()));
    // The handler's own refusal is the caller's error.
    EXPECT_FALSE(ControlService(service, 130, &status));
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_FALSE(StartService(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    EXPECT_EQ(BroadcastSystemControl(SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND), 1u);
    const BYTE off[] = {0, 0, 0, 0};
    EXPECT_EQ(BroadcastPowerSettingChange(GUID_MONITOR_POWER_ON, off), 1u);
    // Only settings the service registered for arrive.
    EXPECT_EQ(BroadcastPowerSettingChange(GUID_ACDC_POWER_SOURCE, off), 0u);
    // An AC/battery change: the handler already sees the shared state.
    PowerStatusOverride battery;
    battery.status.ACLineStatus = AC_LINE_OFFLINE;
    ASSERT_EQ(WritePowerStatusFile(battery), ERROR_SUCCESS);
    EXPECT_EQ(BroadcastSystemControl(SERVICE_CONTROL_POWEREVENT, PBT_APMPOWERSTATUSCHANGE), 1u);
    EXPECT_EQ(BroadcastSystemControl(SERVICE_CONTROL_SHUTDOWN), 1u);

    // Another process stops it through the manager.
    ASSERT_EQ(RunHelper("DispatcherHelper.DISABLED_StopsTheServiceThroughTheManager"), kHelperDone);
    m_dispatcher.join();
    EXPECT_TRUE(m_dispatched);
    EXPECT_EQ(State(), SERVICE_STOPPED);
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    const auto controls = Controls();
    ASSERT_EQ(controls.size(), 7u);
    EXPECT_EQ(controls[0].control, SERVICE_CONTROL_INTERROGATE);
    EXPECT_EQ(controls[1].control, 130u);
    EXPECT_EQ(controls[2].control, SERVICE_CONTROL_POWEREVENT);
    EXPECT_EQ(controls[2].eventType, PBT_APMSUSPEND);
    EXPECT_EQ(controls[3].eventType, PBT_POWERSETTINGCHANGE);
    EXPECT_EQ(controls[3].setting, GUID_MONITOR_POWER_ON);
    EXPECT_EQ(controls[3].settingData, std::vector<BYTE>(off, off + 4));
    EXPECT_EQ(controls[4].eventType, PBT_APMPOWERSTATUSCHANGE);
    EXPECT_EQ(controls[4].acLine, AC_LINE_OFFLINE);
    EXPECT_EQ(controls[5].control, SERVICE_CONTROL_SHUTDOWN);
    EXPECT_EQ(controls[6].control, SERVICE_CONTROL_STOP);
}

// The simulated machine never sleeps: a recorded sleep reaches the running
// service, and the top-level windows of the sessions, as the notices of a sleep
// that ended at once, and only while the delivery is on.
TEST_F(DispatcherTest, ARecordedSleepReachesTheServiceAsSuspendThenResume)
{
    namespace pw = plat::window;
    struct QueueReset {
        ~QueueReset() { pw::testhooks::ResetMessageQueue(); }
    } queueReset;
    // A window of this process on a session's desktop; its posts come to this queue.
    constexpr DWORD kSession = 4;
    ASSERT_EQ(sec::EnsureSessionFolder(kSession, ::geteuid()), ERROR_SUCCESS);
    pw::WNDCLASSEXW wc;
    wc.lpfnWndProc = pw::DefWindowProcW;
    wc.lpszClassName = u"SleepNoticeWindow";
    pw::RegisterClassExW(&wc);
    pw::HWND window = 0;
    {
        const pw::ThreadSessionDesktop desktop(kSession);
        window = pw::CreateWindowExW(0, u"SleepNoticeWindow", u"", 0, 0, 0, 10, 10, 0, 0);
    }
    ASSERT_NE(window, 0u);
    StartDispatcher();
    WaitForState(SERVICE_RUNNING);

    DeliverSleepNotices(true);
    EXPECT_TRUE(SetSuspendState(TRUE_, FALSE_, FALSE_));
    DeliverSleepNotices(false);
    EXPECT_TRUE(SetSuspendState(FALSE_, FALSE_, FALSE_));

    std::vector<std::pair<pw::HWND, pw::WPARAM>> posted;
    pw::MSG msg;
    while (pw::PeekMessageW(&msg, 0, 0, 0, pw::PM_REMOVE))
        if (msg.message == pw::WM_POWERBROADCAST) posted.emplace_back(msg.hwnd, msg.wParam);
    EXPECT_EQ(posted, (std::vector<std::pair<pw::HWND, pw::WPARAM>>{{window, PBT_APMSUSPEND},
                                                                    {window, PBT_APMRESUMEAUTOMATIC}}));

    std::vector<DWORD> events;
    for (const auto& c : Controls()) {
        if (c.control == SERVICE_CONTROL_POWEREVENT) events.push_back(c.eventType);
    }
    EXPECT_EQ(events, (std::vector<DWORD>{PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC}));
    std::vector<PowerJournalEntry> journal;
    ASSERT_EQ(ReadPowerJournal(&journal), ERROR_SUCCESS);
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].action, "Hibernate");
    EXPECT_EQ(journal[1].action, "Suspend");
}

TEST_F(DispatcherTest, SignalBeforeRunningStopsOnceRunning)
{
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stopSignals, &previous), 0);
    ASSERT_TRUE(AreStopSignalsBlocked());
    m_program.mayReportRunning = false;
    StartDispatcher();
    WaitForState(SERVICE_START_PENDING);

    const std::uint64_t taken = scmtest::StopSignalsTaken();
    ASSERT_EQ(::pthread_kill(m_dispatcher.native_handle(), SIGINT), 0);
    ASSERT_TRUE(scmtest::AwaitStopSignalsTaken(taken + 1, kPatience));
    EXPECT_TRUE(Controls().empty()); // cannot take it while starting
    {
        std::lock_guard lock(m_program.mutex);
        m_program.mayReportRunning = true;
    }
    m_program.changed.notify_all();
    m_dispatcher.join();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    const auto controls = Controls();
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].control, SERVICE_CONTROL_STOP);
}

// Runs in a process of its own (RunHelper), whose only thread can take the signal.
TEST(DispatcherHelper, DISABLED_WatchesStopSignals)
{
    if (std::getenv(kHelperVariable) == nullptr) GTEST_SKIP();
    {
        StopSignalWatcher unblocked([](int) {});
        ASSERT_FALSE(unblocked.IsWatching());
    }
    ASSERT_TRUE(BlockStopSignals());
    std::mutex mutex;
    std::condition_variable seen;
    std::vector<int> signals;
    {
        StopSignalWatcher watcher([&](int signal) {
            std::lock_guard lock(mutex);
            signals.push_back(signal);
            seen.notify_all();
        });
        ASSERT_TRUE(watcher.IsWatching());
        ::kill(::getpid(), SIGTERM);
        std::unique_lock lock(mutex);
        seen.wait_for(lock, kPatience, [&] { return !signals.empty(); });
    }
    ASSERT_EQ(signals, std::vector<int>{SIGTERM});
    HelperDone();
}

TEST(DispatcherHelper, DISABLED_StopsTheServiceThroughTheManager)
{
    if (std::getenv(kHelperVariable) == nullptr) GTEST_SKIP();
    SC_HANDLE manager = OpenSCManager({}, {}, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenService(manager, u"KestrovaQX", SERVICE_STOP | SERVICE_QUERY_STATUS);
    ASSERT_TRUE(service);
    // Seen from another process, the service is hosted by the test's.
    SERVICE_STATUS_PROCESS process;
    ASSERT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, &process));
    EXPECT_EQ(process.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(process.dwProcessId, static_cast<DWORD>(::getppid()));
    SERVICE_STATUS status;
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    HelperDone();
}

TEST(StopSignalWatcher, CallsBackForEachSignal)
{
    EXPECT_EQ(RunHelper("DispatcherHelper.DISABLED_WatchesStopSignals"), kHelperDone);
}

} // namespace
