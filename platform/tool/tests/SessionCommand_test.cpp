#include "platform/tool/SessionCommand.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <sstream>

#include "platform/base/OtherProcessTest.h"
#include "platform/window/SessionNotification.h"
#include "platform/window/WindowList.h"

#include "platform/base/Text.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/tool/tests/CommandResult.h"

namespace {

using tooltest::Result;

Result Session(std::vector<std::string> args)
{
    std::ostringstream out, err;
    const int status = plat::tool::RunSessionCommand(args, out, err);
    return {status, out.str(), err.str()};
}

// nullopt: the machine's own sessions; "": nobody at the simulated console.
std::optional<std::string> Console()
{
    std::optional<plat::sec::SimulatedConsole> console;
    EXPECT_EQ(plat::sec::ReadSimulatedConsole(&console), 0u);
    if (!console) return std::nullopt;
    return plat::Utf16ToUtf8(console->userName);
}

TEST(SessionCommand, LogonLogoffAndClear)
{
    plat::testing::TempStateRoot root;
    Result query = Session({});
    ASSERT_EQ(query.status, 0) << query.err;
    EXPECT_EQ(query.out, "Console: this machine's own sessions\n");

    Result logon = Session({"logon", "alice"});
    ASSERT_EQ(logon.status, 0) << logon.err;
    EXPECT_EQ(Console(), "alice");
    EXPECT_NE(logon.out.find("User: alice\n"), std::string::npos) << logon.out;

    ASSERT_EQ(Session({"logoff"}).status, 0);
    EXPECT_EQ(Console(), "");
    EXPECT_NE(Session({"query"}).out.find("User: nobody is logged on\n"), std::string::npos);

    ASSERT_EQ(Session({"clear"}).status, 0);
    EXPECT_EQ(Console(), std::nullopt);
}

TEST(SessionCommand, DisconnectConnectLockAndUnlockTheLoggedOnSession)
{
    plat::testing::TempStateRoot root;
    EXPECT_EQ(Session({"disconnect"}).status, 1); // nobody to disconnect
    ASSERT_EQ(Session({"logon", "alice"}).status, 0);
    auto read = [] {
        std::optional<plat::sec::SimulatedConsole> console;
        EXPECT_EQ(plat::sec::ReadSimulatedConsole(&console), 0u);
        return console.value_or(plat::sec::SimulatedConsole{});
    };
    EXPECT_GT(read().logonTime, 0);
    Result r = Session({"disconnect"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("State: disconnected\n"), std::string::npos) << r.out;
    ASSERT_EQ(Session({"lock"}).status, 0);
    EXPECT_TRUE(read().disconnected && read().locked);
    ASSERT_EQ(Session({"connect"}).status, 0);
    ASSERT_EQ(Session({"unlock"}).status, 0);
    EXPECT_FALSE(read().disconnected || read().locked);
    EXPECT_EQ(read().userName, u"alice");
    EXPECT_EQ(Session({"lock", "now"}).status, 2);
}

TEST(SessionCommand, MalformedCommandsChangeNothing)
{
    plat::testing::TempStateRoot root;
    ASSERT_EQ(Session({"logon", "alice"}).status, 0);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"logon"}, {"logon", ""}, {"logon", "DOMAIN\\bob"}, {"logon", "bob", "extra"}, {"logoff", "alice"},
             {"logoff", "/inputsync", "x"}, {"switch"}, {"logon", "bob", "/display"},
             {"logon", "bob", "/display", ":0", "/display", ":1"}, {"logon", "bob", "/display", "a b"},
             {"logon", "bob", "/display", ""}, {"logon", "bob", "/bus", "unix:path=/x\n"},
             {"logon", "bob", "/runtime", "run/user/1"}, {"logon", "bob", "/display", std::string(257, 'x')}}) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : "") + (args.size() > 2 ? " " + args[2] : ""));
        Result r = Session(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
    }
    EXPECT_EQ(Console(), "alice");
}

// What the session's programs are started with comes with the logon, stays
// through its changes and goes with the log-off.
TEST(SessionCommand, LogonKeepsTheSessionsDisplayBusAndRuntimeFolder)
{
    plat::testing::TempStateRoot root;
    const std::string display(256, ':'); // the longest value taken
    Result logon = Session({"logon", "alice", "/DISPLAY", display, "/bus", "unix:path=/run/user/7/bus,guid=1",
                            "/runtime", "/run/user/7"});
    ASSERT_EQ(logon.status, 0) << logon.err;
    EXPECT_NE(logon.out.find("Display: " + display + "\nBus: unix:path=/run/user/7/bus,guid=1\nRuntime folder: "
                             "/run/user/7\n"),
              std::string::npos)
        << logon.out;
    ASSERT_EQ(Session({"lock"}).status, 0);
    std::optional<plat::sec::SimulatedConsole> console;
    ASSERT_EQ(plat::sec::ReadSimulatedConsole(&console), 0u);
    ASSERT_TRUE(console);
    EXPECT_TRUE(console->locked);
    EXPECT_EQ(console->display, display);
    EXPECT_EQ(console->bus, "unix:path=/run/user/7/bus,guid=1");
    EXPECT_EQ(console->runtimeDir, "/run/user/7");

    ASSERT_EQ(Session({"logoff"}).status, 0);
    ASSERT_EQ(plat::sec::ReadSimulatedConsole(&console), 0u);
    EXPECT_TRUE(console && console->display.empty() && console->bus.empty() && console->runtimeDir.empty());
    ASSERT_EQ(Session({"logon", "alice"}).status, 0);
    EXPECT_EQ(Session({}).out.find("Display:"), std::string::npos);
}

std::string ConsoleFolder() { return plat::StatePath(plat::sec::SessionFolderName(plat::sec::kSimulatedConsoleSessionId)); }

TEST(SessionCommand, TheConsolesFolderComesWithLogonAndGoesWithLogoff)
{
    plat::testing::TempStateRoot root;
    if (::geteuid() != 0) GTEST_SKIP() << "a folder for another user needs root";
    ASSERT_EQ(Session({"logon", "nobody"}).status, 0);
    struct stat st{};
    ASSERT_EQ(::stat(ConsoleFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((root.Path() + "/Users/nobody").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);

    // What the user left there goes with the folder; a link goes itself, its target stays.
    plat::testing::TempStateRoot outside;
    ::setenv("KESTROVA_ROOT", root.Path().c_str(), 1);
    std::ofstream(outside.Path() + "/keep") << "x";
    ASSERT_EQ(::symlink(outside.Path().c_str(), (ConsoleFolder() + "/link").c_str()), 0);
    ASSERT_EQ(::mkdir((ConsoleFolder() + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((outside.Path() + "/keep").c_str(), (ConsoleFolder() + "/sub/file").c_str()), 0);
    ASSERT_EQ(Session({"logoff"}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(ConsoleFolder()));
    EXPECT_TRUE(std::filesystem::exists(outside.Path() + "/keep"));

    // Another user at the console gets a folder of its own; clear takes it away.
    ASSERT_EQ(Session({"logon", "root"}).status, 0);
    ASSERT_EQ(::stat(ConsoleFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(Session({"logon", "nobody"}).status, 0);
    ASSERT_EQ(::stat(ConsoleFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    ASSERT_EQ(Session({"clear"}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(ConsoleFolder()));
}

std::string OwnAccount()
{
    const passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

plat::sec::SimulatedConsole RecordNow()
{
    std::optional<plat::sec::SimulatedConsole> console;
    EXPECT_EQ(plat::sec::ReadSimulatedConsole(&console), 0u);
    return console.value_or(plat::sec::SimulatedConsole{});
}

// Run by the test window when the log-off asks whether its session may end.
std::function<void()> g_whileAsked;

plat::window::LRESULT AskedProc(plat::window::HWND window, UINT message, plat::window::WPARAM wParam,
                                plat::window::LPARAM lParam)
{
    if (message == plat::window::WM_QUERYENDSESSION && g_whileAsked) {
        std::exchange(g_whileAsked, nullptr)();
        return 1;
    }
    return plat::window::DefWindowProcW(window, message, wParam, lParam);
}

// The user logs on again while the log-off asks the session's windows (which
// may take seconds each): the log-off ends nothing, and the new logon stays,
// with its folder.
TEST(SessionCommand, ALogonMadeWhileALogoffRunsStays)
{
    plat::testing::TempStateRoot root;
    const std::string me = OwnAccount();
    ASSERT_EQ(Session({"logon", me}).status, 0);
    const plat::sec::SimulatedConsole ending = RecordNow();
    ASSERT_EQ(plat::window::UseSessionDesktop(plat::sec::kSimulatedConsoleSessionId), ERROR_SUCCESS);
    struct Forget {
        ~Forget() { plat::window::testhooks::ForgetSessionDesktop(); }
    } forget;
    plat::window::WNDCLASSEXW wc;
    wc.lpfnWndProc = AskedProc;
    wc.lpszClassName = u"AskedWhileLoggingOff";
    plat::window::RegisterClassExW(&wc);
    const plat::window::HWND window =
        plat::window::CreateWindowExW(0, u"AskedWhileLoggingOff", u"asked", 0, 0, 0, 10, 10, 0, 0);
    ASSERT_NE(window, 0u);
    Result relogon;
    g_whileAsked = [&] { relogon = Session({"logon", me}); };

    const Result logoff = Session({"logoff"});
    ASSERT_EQ(relogon.status, 0) << relogon.err;
    EXPECT_EQ(logoff.status, 1);
    EXPECT_NE(logoff.err.find(me + " logged on while the log-off ran"), std::string::npos) << logoff.err;
    const plat::sec::SimulatedConsole now = RecordNow();
    EXPECT_EQ(plat::Utf16ToUtf8(now.userName), me);
    EXPECT_NE(now.logonId, ending.logonId);
    EXPECT_TRUE(std::filesystem::exists(ConsoleFolder()));
    plat::window::DestroyWindow(window);
}

// A log-off whose folder cannot be moved aside still logs off, and says so.
TEST(SessionCommand, ALogoffWhoseFolderCannotBeMovedStillLogsOff)
{
    plat::testing::TempStateRoot root;
    ASSERT_EQ(Session({"logon", OwnAccount()}).status, 0);
    ASSERT_TRUE(std::filesystem::exists(ConsoleFolder()));
    // A file where the folders go aside.
    std::ofstream(plat::StatePath(plat::sec::kAsideFolder)) << "in the way";
    const Result logoff = Session({"logoff"});
    EXPECT_EQ(logoff.status, 0) << logoff.err;
    EXPECT_NE(logoff.err.find("Note: the session's folder could not be removed"), std::string::npos) << logoff.err;
    EXPECT_EQ(Console(), "");
}

TEST(SessionCommand, ANameWithoutAnAccountCountsButGetsNoFolder)
{
    plat::testing::TempStateRoot root;
    Result logon = Session({"logon", "no-such-account-here"});
    ASSERT_EQ(logon.status, 0) << logon.err;
    EXPECT_EQ(Console(), "no-such-account-here");
    EXPECT_NE(logon.err.find("no account"), std::string::npos) << logon.err;
    EXPECT_FALSE(std::filesystem::exists(ConsoleFolder()));
}

TEST(SessionCommand, DISABLED_AsNobodyIsRefused)
{
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"logon", "x"}, {"logoff"}, {"clear"}}) {
        Result r = Session(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "ERROR: Access is denied. (5)\n") << args[0];
    }
}

TEST(SessionCommand, AnotherUserChangesNothing)
{
    plat::testing::TempStateRoot root;
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(Session({"logon", "root"}).status, 0);
    EXPECT_EQ(plat::testing::RunAsUid(65534, "SessionCommand.DISABLED_AsNobodyIsRefused"), 0);
    EXPECT_EQ(Console(), "root");
    EXPECT_TRUE(std::filesystem::exists(ConsoleFolder()));
}

} // namespace
