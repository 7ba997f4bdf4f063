#include "platform/tool/ScCommand.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <sstream>

#include "platform/base/HangGuard.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/base/PlatformLog.h"
#include "platform/identity/SessionFolder.h"
#include "platform/scm/Scm.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/tool/tests/CommandResult.h"
#include "platform/window/Messages.h"
#include "platform/window/SessionMessages.h"
#include "platform/window/WindowList.h"
#include "platform/window/tests/StoppedPump.h"

namespace {

using tooltest::Result;

Result Sc(std::vector<std::string> args)
{
    std::ostringstream out, err;
    const int status = plat::tool::RunScCommand(args, out, err);
    return {status, out.str(), err.str()};
}

TEST(ScCommandTest, QueriesAndChangesTheDatabase)
{
    plat::testing::TempStateRoot root;
    ASSERT_EQ(plat::scmtest::InstallService(u"KestrovaQX", SERVICE_AUTO_START, SERVICE_STOPPED), ERROR_SUCCESS);

    Result query = Sc({"query", "KestrovaQX"});
    ASSERT_EQ(query.status, 0) << query.err;
    EXPECT_NE(query.out.find("STATE              : 1  STOPPED"), std::string::npos) << query.out;
    ASSERT_EQ(Sc({"config", "KestrovaQX", "start=", "disabled"}).status, 0);
    Result config = Sc({"qc", "KestrovaQX"});
    EXPECT_NE(config.out.find("START_TYPE         : 4   DISABLED"), std::string::npos) << config.out;

    Result start = Sc({"start", "KestrovaQX"});
    EXPECT_EQ(start.status, 1);
    EXPECT_NE(start.err.find("FAILED 1058"), std::string::npos) << start.err;
    Result stop = Sc({"stop", "KestrovaQX"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_NE(stop.err.find("FAILED 1062"), std::string::npos) << stop.err;
    EXPECT_EQ(Sc({"query", "Missing"}).status, 1);

    // Nothing hosts a service: the notices reach nobody.
    Result display = Sc({"display", "off"});
    EXPECT_EQ(display.status, 0);
    EXPECT_EQ(display.out, "Delivered to 0 service(s).\n");

    for (const auto& malformed : std::vector<std::vector<std::string>>{
             {}, {"power", "sideways"}, {"display", "bright"}, {"config", "KestrovaQX", "start=", "soon"},
             {"control", "KestrovaQX", "x"}, {"frobnicate", "KestrovaQX"}})
        EXPECT_EQ(Sc(malformed).status, 2);
    ASSERT_EQ(Sc({"delete", "KestrovaQX"}).status, 0);
    EXPECT_EQ(Sc({"query", "KestrovaQX"}).status, 1);
}

// The power events reach the sessions' programs too: each session's top-level
// windows get WM_POWERBROADCAST with the event, served by the pumps of helper
// processes (this program again), one per session.
namespace pw = plat::window;

// What a helper's window reports: the window and the message's wParam.
using PowerReport = std::array<std::uint32_t, 2>;

pw::LRESULT PowerPumpProc(pw::HWND window, UINT message, pw::WPARAM wParam, pw::LPARAM lParam)
{
    if (message == pw::WM_POWERBROADCAST) {
        const PowerReport report{static_cast<std::uint32_t>(window), static_cast<std::uint32_t>(wParam)};
        if (::write(3, report.data(), sizeof report) != static_cast<ssize_t>(sizeof report)) std::exit(8);
        return 1;
    }
    if (message == pw::WM_CLOSE) {
        pw::DestroyWindow(window);
        pw::PostQuitMessage(3);
        return 0;
    }
    return pw::DefWindowProcW(window, message, wParam, lParam);
}

// In the session KESTROVA_SESSION names: a hidden top-level window (as a
// notification-area program's) with a child; their handles go to descriptor 3,
// then every WM_POWERBROADCAST as a report, until WM_CLOSE.
TEST(ScPowerHelper, DISABLED_Pump)
{
    pw::WNDCLASSEXW wc;
    wc.lpfnWndProc = PowerPumpProc;
    wc.lpszClassName = u"PowerPump";
    pw::RegisterClassExW(&wc);
    const pw::HWND top = pw::CreateWindowExW(0, u"PowerPump", u"top", 0, 0, 0, 10, 10, 0, 0);
    const pw::HWND child = pw::CreateWindowExW(0, u"PowerPump", u"child", pw::WS_CHILD, 0, 0, 5, 5, top, 0);
    if (top == 0 || child == 0) std::exit(7);
    pw::MSG msg;
    pw::PeekMessageW(&msg, 0, 0, 0, pw::PM_NOREMOVE); // starts listening
    const PowerReport handles{static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(child)};
    if (::write(3, handles.data(), sizeof handles) != static_cast<ssize_t>(sizeof handles)) std::exit(8);
    int rc;
    while ((rc = pw::GetMessageW(&msg, 0, 0, 0)) > 0) pw::DispatchMessageW(&msg);
    std::exit(rc == 0 ? static_cast<int>(msg.wParam) : 9);
}

class ScPowerTest : public ::testing::Test {
protected:
    struct Pump {
        DWORD session = 0;
        pid_t pid = -1;
        int channel = -1;
        pw::HWND top = 0;
        pw::HWND child = 0;
    };

    ~ScPowerTest() override
    {
        for (Pump& p : m_pumps) {
            {
                const pw::ThreadSessionDesktop desktop(p.session);
                pw::PostMessageW(p.top, pw::WM_CLOSE, 0, 0);
            }
            // Whatever the pump reported and nobody read yet is a message too many.
            PowerReport extra{};
            EXPECT_FALSE(ReadReport(p, &extra)) << "session " << p.session << " window " << extra[0] << " got "
                                                << extra[1];
            EXPECT_EQ(plat::testing::WaitForTestProcess(p.pid), 3);
            ::close(p.channel);
        }
    }

    // A pump in the session, as `uid`'s folder; false when it did not start.
    bool StartPump(DWORD session)
    {
        int channel[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return false;
        Pump p;
        p.session = session;
        p.pid = plat::testing::StartTestInOtherProcess("ScPowerHelper.DISABLED_Pump",
                                                       std::string(pw::kSessionVariable) + "=" +
                                                           std::to_string(session),
                                                       channel[1]);
        ::close(channel[1]);
        p.channel = channel[0];
        PowerReport handles{};
        const bool started = p.pid > 0 && ReadReport(p, &handles);
        p.top = handles[0];
        p.child = handles[1];
        m_pumps.push_back(p);
        return started;
    }

    // The pump's next report; false at its end or after the bound.
    static bool ReadReport(const Pump& p, PowerReport* report)
    {
        pollfd ready{p.channel, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(plat::testing::kHangGuard.count())) != 1) return false;
        return ::read(p.channel, report->data(), sizeof *report) == static_cast<ssize_t>(sizeof *report);
    }

    plat::testing::TempStateRoot m_root;
    std::vector<Pump> m_pumps;
};

TEST_F(ScPowerTest, EachSessionsTopLevelWindowsGetTheEvent)
{
    for (const DWORD session : {11u, 12u}) {
        ASSERT_EQ(plat::sec::EnsureSessionFolder(session, ::geteuid()), ERROR_SUCCESS);
        ASSERT_TRUE(StartPump(session)) << "session " << session;
    }
    struct Event {
        const char* name;
        std::uint32_t code;
    };
    for (const Event& e : {Event{"suspend", 4}, Event{"resumeautomatic", 18}, Event{"statuschange", 10}}) {
        SCOPED_TRACE(e.name);
        const Result sent = Sc({"power", e.name});
        EXPECT_EQ(sent.status, 0) << sent.err;
        EXPECT_EQ(sent.out, "Delivered to 0 service(s).\nPosted to 2 window(s).\n");
        EXPECT_EQ(sent.err, "");
        for (const Pump& p : m_pumps) {
            PowerReport report{};
            ASSERT_TRUE(ReadReport(p, &report)) << "session " << p.session;
            EXPECT_EQ(report, (PowerReport{static_cast<std::uint32_t>(p.top), e.code})) << "session " << p.session;
        }
    }
    // A display change is a setting's change, not a power event: no window hears of it.
    EXPECT_EQ(Sc({"display", "off"}).out, "Delivered to 0 service(s).\n");
}

std::vector<std::string> g_powerLog;

void KeepPowerLog(plat::PlatformLogLevel, std::string_view line) { g_powerLog.emplace_back(line); }

// Run as uid 65534: session 11 is root's (its folder closed to this user) and
// session 13 this user's, with a window whose pump is root's. Neither is
// reached, both are said, and the command still succeeds.
TEST(ScPowerHelper, DISABLED_UnreachableSessionsAreSkipped)
{
    plat::SetPlatformLogSink(KeepPowerLog);
    const Result sent = Sc({"power", "resumeautomatic"});
    plat::SetPlatformLogSink(nullptr);
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "Delivered to 0 service(s).\nPosted to 0 window(s).\n");
    std::string log;
    for (const auto& line : g_powerLog) log += line + "\n";
    EXPECT_NE(log.find("not posted to session 11: its desktop is not this user's to reach; skipped"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("of session 13 (process "), std::string::npos) << log;
    EXPECT_NE(log.find("): error 5; skipped"), std::string::npos) << log;
}

TEST_F(ScPowerTest, ASessionOrWindowAnotherUsersIsSkippedAndLogged)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(plat::sec::EnsureSessionFolder(11, ::geteuid()), ERROR_SUCCESS);
    ASSERT_EQ(plat::sec::EnsureSessionFolder(13, 65534), ERROR_SUCCESS);
    ASSERT_TRUE(StartPump(11));
    ASSERT_TRUE(StartPump(13));
    EXPECT_EQ(plat::testing::RunAsUid(65534, "ScPowerHelper.DISABLED_UnreachableSessionsAreSkipped"), 0);
    // Nothing got through: the next event is the first each window hears.
    ASSERT_EQ(Sc({"power", "suspend"}).status, 0);
    for (const Pump& p : m_pumps) {
        PowerReport report{};
        ASSERT_TRUE(ReadReport(p, &report)) << "session " << p.session;
        EXPECT_EQ(report, (PowerReport{static_cast<std::uint32_t>(p.top), 4u})) << "session " << p.session;
    }
}

// A program stopped with its queue's backlog full holds the event up no longer
// than a post's short wait: the other sessions' windows get it, and the command
// says which process it passed over. The stopped one hears nothing.
TEST_F(ScPowerTest, AStoppedProgramIsPassedOverAndTheOtherSessionsGetTheEvent)
{
    for (const DWORD session : {11u, 12u, 13u}) {
        ASSERT_EQ(plat::sec::EnsureSessionFolder(session, ::geteuid()), ERROR_SUCCESS);
        ASSERT_TRUE(StartPump(session)) << "session " << session;
    }
    const Pump& held = m_pumps[1];
    plat::window::testing::StoppedPump stopped;
    ASSERT_TRUE(stopped.Stop(held.pid, m_root.Path() + "/sessions/12/queue-" + std::to_string(held.pid) + ".sock"));
    g_powerLog.clear();
    plat::SetPlatformLogSink(KeepPowerLog);
    const Result sent = Sc({"power", "resumeautomatic"});
    plat::SetPlatformLogSink(nullptr);
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, "Delivered to 0 service(s).\nPosted to 2 window(s).\n");
    for (const Pump& p : m_pumps) {
        if (p.pid == held.pid) continue;
        PowerReport report{};
        ASSERT_TRUE(ReadReport(p, &report)) << "session " << p.session;
        EXPECT_EQ(report, (PowerReport{static_cast<std::uint32_t>(p.top), 18u})) << "session " << p.session;
    }
    std::string log;
    for (const auto& line : g_powerLog) log += line + "\n";
    EXPECT_NE(log.find("not posted to the windows of process " + std::to_string(held.pid) + " of session 12"),
              std::string::npos)
        << log;
    stopped.Resume();
}

} // namespace
