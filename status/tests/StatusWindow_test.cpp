// The status window as a program on a private display: over a fake service (its
// dump and picture against their references), and over the built service
// started in a fresh state root.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/testsupport/ChildProcess.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/XvfbServer.h"
#include "common/testsupport/gui/DisplayWatch.h"
#include "common/testsupport/gui/Screenshot.h"
#include "kestrovaqx/tests/ServiceProgram.h"
#include "common/testsupport/AwaitFile.h"
#include "platform/base/HangGuard.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

class StatusWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string problem = m_gui.Problem(); !problem.empty()) GTEST_SKIP() << problem;
    }
    // The window's settings: English (United States), UTC.
    std::vector<std::string> Environment() const { return m_gui.Environment({"LC_ALL=en_US.UTF-8", "TZ=UTC0"}); }

    GuiEnvironment m_gui;
};

TEST_F(StatusWindowTest, OverAFakeServiceItsDumpAndPictureEqualTheirReferences)
{
    ScopedStateRoot root;
    const std::string picture = m_gui.Folder() + "/status.png";
    ChildProcess view(KESTROVA_STATUS_FAKE, {KESTROVA_STATUS_FAKE, "--dump-widgets", "--screenshot", picture},
                      Environment());
    ASSERT_TRUE(view.Started());
    ASSERT_EQ(view.Wait(), 0) << view.Errors();
    const char* update = std::getenv("KESTROVA_UPDATE_SCREENSHOTS");
    if (update && std::string(update) == "1")
        std::ofstream(KESTROVA_STATUS_REFERENCES "/status.dump") << view.Output();
    EXPECT_EQ(view.Output(), testsupport::ReadFileText(KESTROVA_STATUS_REFERENCES "/status.dump")) << view.Errors();
    const ScreenshotComparison same =
        CompareScreenshot(picture, KESTROVA_STATUS_REFERENCES "/status.png", KESTROVA_GUI_OUTPUT);
    EXPECT_TRUE(same.same) << same.message;
}

TEST_F(StatusWindowTest, ShowsTheRunningServiceAndTheStoppedOne)
{
    programtest::SetUpRoot root;
    ASSERT_TRUE(root.SetUp()) << testsupport::ReadFileText(root.Output());
    const pid_t service = programtest::Spawn({KESTROVAQX_PATH}, {"KESTROVA_SCM_INPROCESS=1"}, root.Output(), true);
    ASSERT_GT(service, 0);
    const bool started =
        testsupport::AwaitFileText(root.Root().Join("Logs/KestrovaQX.log"), "Completed startup initialization.", plat::testing::kHangGuard);
    std::string shown;
    int exit = -1;
    if (started) {
        ChildProcess status(KESTROVA_STATUS, {KESTROVA_STATUS, "--dump-widgets"}, Environment());
        exit = status.Wait();
        shown = status.Output() + status.Errors();
    }
    ::kill(service, SIGINT);
    const programtest::RunEnd end = programtest::AwaitEnd(service, plat::testing::kHangGuard);
    ASSERT_TRUE(started) << testsupport::ReadFileText(root.Root().Join("Logs/KestrovaQX.log"));
    EXPECT_TRUE(end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0);

    EXPECT_EQ(exit, 0) << shown;
    std::string id = testsupport::ReadFileText(root.Root().Join("Data/kestrova.id"));
    id = id.substr(0, id.find_first_of("\r\n"));
    ASSERT_FALSE(id.empty());
    EXPECT_NE(shown.find("\\tClient is NOT connected to server\\r\\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\\tClient Id is '" + id + "'\\r\\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("WOL Proxy: No.\\r\\n"), std::string::npos) << shown;

    ChildProcess stopped(KESTROVA_STATUS, {KESTROVA_STATUS, "--dump-widgets"}, Environment());
    EXPECT_EQ(stopped.Wait(), 0) << stopped.Errors();
    EXPECT_NE(stopped.Output().find("text=\"Unable to contact Kestrova Client Service. (0x800706ba)\\r\\n\\r\\n\""),
              std::string::npos)
        << stopped.Output();
}

// The program as a user starts it, no switch: its window on the display, seen
// from outside, shows the running service's report and "Refresh" as the dialog's
// dump shows them (the picture the same dialog makes of itself over the same
// service is the reference: the report holds this machine's own figures).
TEST_F(StatusWindowTest, AsAUserStartsItTheWindowShowsTheReportAndRefresh)
{
    DisplayWatch display(m_gui.Display());
    ASSERT_EQ(display.Problem(), "");
    programtest::SetUpRoot root;
    ASSERT_TRUE(root.SetUp()) << testsupport::ReadFileText(root.Output());
    const pid_t service = programtest::Spawn({KESTROVAQX_PATH}, {"KESTROVA_SCM_INPROCESS=1"}, root.Output(), true);
    ASSERT_GT(service, 0);
    struct Stop {
        pid_t pid;
        ~Stop()
        {
            ::kill(pid, SIGINT);
            programtest::AwaitEnd(pid, plat::testing::kHangGuard);
        }
    } stop{service};
    ASSERT_TRUE(
        testsupport::AwaitFileText(root.Root().Join("Logs/KestrovaQX.log"), "Completed startup initialization.", plat::testing::kHangGuard))
        << testsupport::ReadFileText(root.Root().Join("Logs/KestrovaQX.log"));

    // Both pictures stay in the test's build folder to be looked at.
    const std::string reference = KESTROVA_GUI_OUTPUT "/status-service.png";
    ChildProcess dumped(KESTROVA_STATUS_FAKE,
                        {KESTROVA_STATUS_FAKE, "--running-service", "--dump-widgets", "--screenshot", reference},
                        Environment());
    ASSERT_EQ(dumped.Wait(), 0) << dumped.Errors();
    // The report the service gave, with its Refresh beside it.
    ASSERT_NE(dumped.Output().find("\\tClient is NOT connected to server\\r\\n"), std::string::npos) << dumped.Output();
    ASSERT_NE(dumped.Output().find("Button id=1002 text=\"Refresh\""), std::string::npos) << dumped.Output();

    ChildProcess status(KESTROVA_STATUS, {KESTROVA_STATUS}, Environment());
    ASSERT_TRUE(status.Started());
    const ScreenshotComparison shown =
        display.AwaitWindowLike("Quorlan Kestrova Client Status", reference, KESTROVA_GUI_OUTPUT "/status-shown.png",
                                KESTROVA_GUI_OUTPUT, plat::testing::kHangGuard);
    EXPECT_TRUE(shown.same) << shown.message << status.Stop() << status.Errors();
}

TEST(StatusWithoutDisplayTest, SaysSoAndEndsWithOne)
{
    ChildProcess status(KESTROVA_STATUS, {KESTROVA_STATUS, "--dump-widgets"},
                        EnvironmentWith({"DISPLAY=", "WAYLAND_DISPLAY=", "GDK_BACKEND=x11"}));
    ASSERT_TRUE(status.Started());
    EXPECT_EQ(status.Wait(), 1);
    EXPECT_NE(status.Errors().find("KestrovaStatus: cannot open display"), std::string::npos) << status.Errors();
    EXPECT_EQ(status.Output(), "");
}

} // namespace
