// CAStopClientProcesses against the service manager stand-in, with the service
// hosted by a helper process and session programs that are real processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "kestrovaqxcant/CustomActions.h"
#include "platform/base/Clock.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/base/Text.h"
#include "platform/identity/ProcessTable.h"
#include "platform/registry/Registry.h"
#include "platform/scm/Scm.h"
#include "platform/stateroot/TempStateRoot.h"

namespace fs = std::filesystem;
using namespace kestrovaqxcant;

namespace {

constexpr const char* kServiceHelperVariable = "KESTROVA_CANT_SERVICE_HELPER";

// A manual clock whose waits end at once: each wait is recorded (in
// milliseconds), a test's hook sees it, and the clock moves to its deadline. The
// action's time is then exactly the sum of its waits.
class StepClock final : public plat::IClock {
public:
    FILETIME Now() const override { return m_clock.Now(); }
    std::uint64_t Monotonic() const override { return m_clock.Monotonic(); }
    std::uint64_t SinceBoot() const override { return m_clock.SinceBoot(); }
    std::uint64_t ProcessAge() const override { return m_clock.ProcessAge(); }
    bool WaitUntil(std::uint64_t deadline, std::unique_lock<std::mutex>&, std::condition_variable&,
                   const std::function<bool()>&) const override
    {
        const std::uint64_t now = m_clock.Monotonic();
        const std::uint64_t ticks = deadline > now ? deadline - now : 0;
        waits.push_back(ticks / plat::kTicksPerMillisecond);
        if (onWait) onWait(waits.size());
        m_clock.Advance(ticks);
        return true;
    }

    mutable std::vector<std::uint64_t> waits;
    std::function<void(std::size_t)> onWait;

private:
    mutable plat::ManualClock m_clock;
};

// A running copy of a program under the given path (a stand-in for a session
// program: only its path matters).
struct Program {
    pid_t pid = -1;
    bool reaped = false;
    int status = 0;

    // Ended by a signal (what TerminateProcess does) rather than still running.
    bool Killed()
    {
        if (!reaped && ::waitpid(pid, &status, 0) == pid) reaped = true;
        return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    bool Running() { return !reaped && ::waitpid(pid, &status, WNOHANG) == 0; }
    void End()
    {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            reaped = true;
        }
    }
};

class StopClientTest : public ::testing::Test {
protected:
    StopClientTest()
    {
        plat::SetClock(&m_clock);
        plat::sec::SetProcessTable(std::make_shared<plat::sec::ProcProcessTable>());
        fs::create_directories(m_install / "bin");
        plat::RegKey key;
        EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, kServiceKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
        const std::u16string dir = plat::Utf8ToUtf16(m_install.string() + "/");
        EXPECT_EQ(plat::RegSetValueEx(key, u"InstallDir", REG_SZ, reinterpret_cast<const BYTE*>(dir.data()),
                                      static_cast<DWORD>(dir.size() * 2)),
                  ERROR_SUCCESS);
    }
    ~StopClientTest() override
    {
        for (Program& p : m_programs) p.End();
        if (m_serviceHost > 0) {
            ::kill(m_serviceHost, SIGKILL);
            ::waitpid(m_serviceHost, nullptr, 0);
        }
        if (m_serviceControl >= 0) ::close(m_serviceControl);
        plat::sec::SetProcessTable(nullptr);
        plat::SetClock(nullptr);
    }

    // Runs a copy of sleep(1) as the path.
    // With a root, the copy runs as a program of that state root's machine.
    Program& Start(const fs::path& path, const std::string& root = {})
    {
        fs::create_directories(path.parent_path());
        if (!fs::exists(path)) fs::copy_file("/bin/sleep", path);
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("600"), nullptr};
        std::string rootSetting = "KESTROVA_ROOT=" + root;
        char* envp[] = {root.empty() ? nullptr : rootSetting.data(), nullptr};
        Program program;
        EXPECT_EQ(::posix_spawn(&program.pid, path.c_str(), nullptr, nullptr, argv, envp), 0);
        m_programs.push_back(program);
        return m_programs.back();
    }

    // The service hosted by a helper process that this test program becomes
    // ("stops" or "never"); returns once the helper reports it running. One socket
    // carries that report and, for "stops", the test's word to finish stopping.
    void HostService(const std::string& behaviour)
    {
        ASSERT_EQ(plat::scmtest::InstallService(u"KestrovaQX", SERVICE_DEMAND_START, SERVICE_STOPPED), ERROR_SUCCESS);
        int ready[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ready), 0);
        m_serviceHost = plat::testing::StartTestInOtherProcess("StopClientHelper.DISABLED_HostsTheService",
                                                               std::string(kServiceHelperVariable) + "=" + behaviour,
                                                               ready[1]);
        ::close(ready[1]);
        m_serviceControl = ready[0];
        char byte = 0;
        ASSERT_EQ(::read(m_serviceControl, &byte, 1), 1) << "the helper did not host the service";
    }

    std::string Run()
    {
        InstallerSession session(std::nullopt);
        EXPECT_EQ(CAStopClientProcesses(session), ERROR_SUCCESS);
        return session.Output();
    }

    plat::testing::TempStateRoot m_root;
    const fs::path m_install = fs::path(m_root.Path()) / "install";
    StepClock m_clock;
    std::deque<Program> m_programs; // references stay valid as it grows
    pid_t m_serviceHost = -1;
    int m_serviceControl = -1;
};

TEST_F(StopClientTest, WithoutTheServiceNothingWaitsAndNothingEnds)
{
    Program& agent = Start(m_install / "KestrovaSession");
    EXPECT_EQ(Run(), "OpenService failed (1060)\n");
    EXPECT_TRUE(m_clock.waits.empty());
    EXPECT_TRUE(agent.Running());
}

// Every agent and notification-area program of the installation ends, whatever
// the case of its name; a program of the same name elsewhere, or of another name,
// is a user's own.
TEST_F(StopClientTest, EndsEveryClientProgramOfTheInstallationOnly)
{
    ASSERT_EQ(plat::scmtest::InstallService(u"KestrovaQX", SERVICE_AUTO_START, SERVICE_STOPPED), ERROR_SUCCESS);
    Program& first = Start(m_install / "KestrovaSession");
    Program& second = Start(m_install / "KestrovaSession");
    Program& tray = Start(m_install / "bin" / "kestrovaqxtbni.EXE");
    Program& elsewhere = Start(fs::path(m_root.Path()) / "home" / "KestrovaSession");
    Program& similar = Start(m_install / "MyKestrovaSession");
    // Another machine run from the same installation, as a second state root is.
    Program& otherMachine = Start(m_install / "KestrovaSession", m_root.Path() + "-other");
    Program& sameMachine = Start(m_install / "KestrovaSession", m_root.Path());

    const std::string output = Run();
    EXPECT_EQ(output.rfind("Service is already stopped.\n", 0), 0u) << output;
    EXPECT_EQ(m_clock.waits, (std::vector<std::uint64_t>{10000, 5000}));
    EXPECT_TRUE(first.Killed()) << output;
    EXPECT_TRUE(second.Killed()) << output;
    EXPECT_TRUE(tray.Killed()) << output;
    EXPECT_TRUE(elsewhere.Running());
    EXPECT_TRUE(similar.Running());
    EXPECT_TRUE(otherMachine.Running());
    EXPECT_TRUE(sameMachine.Killed()) << output;
}

TEST_F(StopClientTest, AServiceThatStopsWithinItsHintIsWaitedForOnce)
{
    HostService("stops");
    Program& agent = Start(m_install / "KestrovaSession");
    // The helper stops, and goes, while the action waits out the hint.
    m_clock.onWait = [&](std::size_t wait) {
        if (wait == 1) {
            const char go = 1;
            EXPECT_EQ(::write(m_serviceControl, &go, 1), 1);
            EXPECT_EQ(::waitpid(m_serviceHost, nullptr, 0), m_serviceHost);
            m_serviceHost = -1;
        }
    };
    EXPECT_EQ(Run(), "Service stopped successfully\nEnded " + (m_install / "KestrovaSession").string() + " (" +
                         std::to_string(agent.pid) + ")\n");
    EXPECT_EQ(m_clock.waits, (std::vector<std::uint64_t>{3000, 10000, 5000}));
    EXPECT_TRUE(agent.Killed());
}

TEST_F(StopClientTest, AServiceThatNeverStopsIsGivenUpAfterThirtySeconds)
{
    HostService("never");
    Program& agent = Start(m_install / "KestrovaSession");
    const std::string output = Run();
    EXPECT_EQ(output.rfind("Wait timed out\nEnded ", 0), 0u) << output;
    // Hints of 4 s: seven whole waits, then what is left of the 30 s.
    const std::vector<std::uint64_t> stopWaits(m_clock.waits.begin(), m_clock.waits.end() - 2);
    EXPECT_EQ(stopWaits, (std::vector<std::uint64_t>{4000, 4000, 4000, 4000, 4000, 4000, 4000, 2000}));
    EXPECT_EQ(std::accumulate(stopWaits.begin(), stopWaits.end(), std::uint64_t{0}), 30000u);
    EXPECT_EQ(m_clock.waits.back(), 5000u);
    EXPECT_TRUE(agent.Killed());
    // The service is still there: only its process was asked to stop.
    EXPECT_EQ(::waitpid(m_serviceHost, nullptr, WNOHANG), 0);
}

// --- The helper process that hosts the service --------------------------------

struct HostedService {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopAsked = false;
    bool stops = false;
    SERVICE_STATUS_HANDLE handle = nullptr;

    void Report(DWORD state, DWORD waitHint)
    {
        SERVICE_STATUS status;
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status.dwCurrentState = state;
        status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
        status.dwWaitHint = waitHint;
        plat::SetServiceStatus(handle, &status);
    }
};
HostedService* g_hosted = nullptr;

DWORD HelperHandler(DWORD control, DWORD, void*, void*)
{
    if (control != SERVICE_CONTROL_STOP) return ERROR_SUCCESS;
    // The caller's reply already shows the stop under way, with its hint.
    g_hosted->Report(SERVICE_STOP_PENDING, g_hosted->stops ? 3000 : 4000);
    std::lock_guard lock(g_hosted->mutex);
    g_hosted->stopAsked = true;
    g_hosted->changed.notify_all();
    return ERROR_SUCCESS;
}

void HelperServiceMain(DWORD, char16_t** argv)
{
    HostedService& service = *g_hosted;
    service.handle = plat::RegisterServiceCtrlHandlerEx(argv[0], HelperHandler, nullptr);
    service.Report(SERVICE_RUNNING, 0);
    char byte = 1;
    if (::write(3, &byte, 1) != 1) std::_Exit(3);
    std::unique_lock lock(service.mutex);
    service.changed.wait(lock, [&] { return service.stopAsked && service.stops; });
    lock.unlock();
    // Stopped only when the test says so: the action's first look must still see
    // the stop pending.
    if (::read(3, &byte, 1) != 1) std::_Exit(3);
    ::close(3);
    service.Report(SERVICE_STOPPED, 0);
}

TEST(StopClientHelper, DISABLED_HostsTheService)
{
    const char* behaviour = std::getenv(kServiceHelperVariable);
    if (behaviour == nullptr) GTEST_SKIP();
    HostedService service;
    service.stops = std::string(behaviour) == "stops";
    g_hosted = &service;
    plat::scmtest::SetInProcessDispatcher(true);
    static const SERVICE_TABLE_ENTRY table[] = {{u"KestrovaQX", HelperServiceMain}, {nullptr, nullptr}};
    const bool dispatched = plat::StartServiceCtrlDispatcher(table);
    std::_Exit(dispatched ? 0 : 1);
}

} // namespace
