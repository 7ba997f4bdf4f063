// The program's item and balloons as a panel and a notification server see them:
// a fake StatusNotifierWatcher and a fake notification server on the test's
// private session bus, the program on its private display.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/testsupport/ChildProcess.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/XvfbServer.h"
#include "common/testsupport/AwaitFile.h"
#include "platform/base/HangGuard.h"
#include "tbni/kestrovaqxtbni/tests/FakeDesktop.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using namespace tbnitest;

// The next line of the program that holds the text; false at its end or when
// none came within the guard against a hang.
bool AwaitLine(ChildProcess& program, const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + plat::testing::kHangGuard;
    std::string line;
    while (program.ReadLine(&line, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now())))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

class TbniNotificationAreaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string problem = m_gui.Problem(); !problem.empty()) GTEST_SKIP() << problem;
    }
    // The private session bus the program's environment names.
    std::string BusAddress() const
    {
        for (const std::string& setting : m_gui.Environment())
            if (setting.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) return setting.substr(25);
        return {};
    }
    testsupport::GuiEnvironment m_gui;
};

TEST_F(TbniNotificationAreaTest, ItemMenuBalloonAndExitOverTheBus)
{
    testsupport::ScopedStateRoot root;
    const std::string address = BusAddress();
    FakeDesktopServices desktop(address);
    ASSERT_TRUE(desktop.Ready());

    ChildProcess program(KESTROVAQXTBNI_FAKE, {KESTROVAQXTBNI_FAKE, "--fresh-store"},
                         m_gui.Environment({"LC_ALL=en_US.UTF-8", "TZ=UTC0"}));
    ASSERT_TRUE(program.Started());
    const auto [name, path] = desktop.AwaitItem();
    ASSERT_FALSE(name.empty()) << program.Stop() << program.Errors();
    EXPECT_EQ(ItemProperty(desktop.Bus(), name, path, "Id"), "KestrovaQXTBNI");
    EXPECT_EQ(ItemProperty(desktop.Bus(), name, path, "Title"), "Quorlan Kestrova Client");
    EXPECT_EQ(ItemProperty(desktop.Bus(), name, path, "Status"), "Active");
    const std::string menu = ItemProperty(desktop.Bus(), name, path, "Menu");
    const auto entries = MenuEntries(desktop.Bus(), name, menu);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].second, "Kestrova Client");
    EXPECT_EQ(entries[1].second, "_Adjust Power Properties");
    EXPECT_EQ(entries[2].second, "_Exit");

    // The store was rescued a minute ago: the balloon at start.
    const auto balloon = desktop.AwaitBalloon();
    ASSERT_TRUE(balloon);
    EXPECT_EQ(balloon->summary, "You have rescued documents.");
    EXPECT_EQ(balloon->body.rfind("The most recent was rescued at: ", 0), 0u) << balloon->body;
    EXPECT_EQ(balloon->timeout, 15000);
    EXPECT_NE(std::find(balloon->actions.begin(), balloon->actions.end(), "default"), balloon->actions.end());
    ASSERT_TRUE(g_dbus_connection_emit_signal(desktop.Bus(), balloon->sender.c_str(), "/org/freedesktop/Notifications",
                                              "org.freedesktop.Notifications", "ActionInvoked",
                                              g_variant_new("(us)", 7u, "default"), nullptr));
    EXPECT_TRUE(AwaitLine(program, "ShellExecute explore /home/user/Rescued"));

    // The middle click stands for the double click.
    EXPECT_TRUE(CallItem(desktop.Bus(), name, path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                         g_variant_new("(ii)", 0, 0)));
    EXPECT_TRUE(AwaitLine(program, "Popup 132"));

    // The menu answers a click at once and handles it from its loop afterwards,
    // so "Exit" may end the program before its bus connection has written that
    // answer (a loaded machine's scheduling makes that common): the call then
    // fails with the peer gone. What the click must do is end the program.
    CallItem(desktop.Bus(), name, menu, "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", entries[2].first, "clicked", g_variant_new_int32(0), 0u));
    EXPECT_EQ(program.Wait(plat::testing::kHangGuard), 0) << program.Errors();
}

// The panel is there but no notification server: the balloon at start fails,
// and the program's log says why. Real resumes (`kplat sc power
// resumeautomatic` posts WM_POWERBROADCAST to every session's windows, the
// program's hidden one among them) then show it, once a server has come, each
// time again: the store is less than a day old.
TEST_F(TbniNotificationAreaTest, ABalloonNoServerTookIsLoggedAndEveryResumeOnceOneIsThereShowsIt)
{
    testsupport::ScopedStateRoot root;
    const std::string address = BusAddress();
    FakeDesktopServices desktop(address, false);
    ASSERT_TRUE(desktop.Ready());
    const auto environment = m_gui.Environment({"LC_ALL=en_US.UTF-8", "TZ=UTC0"});
    ChildProcess program(KESTROVAQXTBNI_FAKE, {KESTROVAQXTBNI_FAKE, "--fresh-store"}, environment);
    ASSERT_TRUE(program.Started());
    ASSERT_FALSE(desktop.AwaitItem().first.empty()) << program.Stop() << program.Errors();
    const std::string log = root.Join("Logs/KestrovaQXTBNI.log");
    ASSERT_TRUE(testsupport::AwaitFileText(log, "The rescued-documents balloon was not shown", plat::testing::kHangGuard))
        << program.Stop() << program.Errors() << testsupport::ReadFileText(log);
    const std::string logged = testsupport::ReadFileText(log);
    EXPECT_NE(logged.find("The balloon could not be shown: no notification server took it ("), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("org.freedesktop.Notifications"), std::string::npos) << logged;

    ASSERT_TRUE(desktop.StartNotificationServer());
    for (std::size_t resume = 1; resume <= 2; ++resume) {
        ChildProcess posted(KPLAT, {KPLAT, "sc", "power", "resumeautomatic"}, environment);
        EXPECT_EQ(posted.Wait(plat::testing::kHangGuard), 0) << posted.Errors();
        EXPECT_NE(posted.Output().find("Posted to 1 window(s)."), std::string::npos) << posted.Output();
        const auto balloon = desktop.AwaitBalloon(resume);
        ASSERT_TRUE(balloon) << program.Stop() << program.Errors() << testsupport::ReadFileText(log);
        EXPECT_EQ(balloon->summary, "You have rescued documents.");
        EXPECT_EQ(balloon->body.rfind("The most recent was rescued at: ", 0), 0u) << balloon->body;
    }

    ChildProcess quit(KESTROVAQXTBNI, {KESTROVAQXTBNI, "-quit"}, environment);
    EXPECT_EQ(quit.Wait(plat::testing::kHangGuard), 0);
    EXPECT_EQ(program.Wait(plat::testing::kHangGuard), 0) << program.Errors();
    EXPECT_EQ(desktop.BalloonCount(), 2u);
}

TEST_F(TbniNotificationAreaTest, WithoutAPanelTheProgramRunsAndShowsNothing)
{
    testsupport::ScopedStateRoot root;
    ChildProcess program(KESTROVAQXTBNI_FAKE, {KESTROVAQXTBNI_FAKE, "--fresh-store"},
                         m_gui.Environment({"LC_ALL=en_US.UTF-8", "TZ=UTC0"}));
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(testsupport::AwaitFileText(root.Join("Logs/KestrovaQXTBNI.log"), "no notification-area host",
                                           plat::testing::kHangGuard))
        << program.Stop() << program.Errors();
    // Still there to be asked to quit.
    ChildProcess quit(KESTROVAQXTBNI, {KESTROVAQXTBNI, "-quit"}, m_gui.Environment());
    EXPECT_EQ(quit.Wait(plat::testing::kHangGuard), 0);
    EXPECT_EQ(program.Wait(plat::testing::kHangGuard), 0) << program.Errors();
}

} // namespace
