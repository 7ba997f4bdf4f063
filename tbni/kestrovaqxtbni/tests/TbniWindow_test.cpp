// The notification-area program as a person sees it, on a private display: the
// adaptive pop-up over fakes of the service (its dump and picture against their
// references), the program's instances in their sessions, and the pop-up over
// the built service.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/testsupport/ChildProcess.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/XvfbServer.h"
#include "common/testsupport/gui/Screenshot.h"
#include "kestrovaqx/tests/ServiceProgram.h"
#include "common/testsupport/AwaitFile.h"

namespace {

using namespace testsupport;

class TbniWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string problem = m_gui.Problem(); !problem.empty()) GTEST_SKIP() << problem;
    }
    // English (United States), UTC.
    std::vector<std::string> Environment(std::vector<std::string> more = {}) const
    {
        more.push_back("LC_ALL=en_US.UTF-8");
        more.push_back("TZ=UTC0");
        return m_gui.Environment(more);
    }

    GuiEnvironment m_gui;
};

TEST_F(TbniWindowTest, AdaptivePopupDumpAndPictureEqualTheirReferences)
{
    ScopedStateRoot root;
    const std::string picture = m_gui.Folder() + "/adaptive.png";
    ChildProcess view(KESTROVAQXTBNI_FAKE,
                      {KESTROVAQXTBNI_FAKE, "--dump-widgets", "--screenshot", picture}, Environment());
    ASSERT_TRUE(view.Started());
    ASSERT_EQ(view.Wait(), 0) << view.Errors();
    const char* update = std::getenv("KESTROVA_UPDATE_SCREENSHOTS");
    if (update && std::string(update) == "1") std::ofstream(TBNI_REFERENCES "/adaptive.dump") << view.Output();
    EXPECT_EQ(view.Output(), testsupport::ReadFileText(TBNI_REFERENCES "/adaptive.dump")) << view.Errors();
    const ScreenshotComparison same = CompareScreenshot(picture, TBNI_REFERENCES "/adaptive.png", KESTROVA_GUI_OUTPUT);
    EXPECT_TRUE(same.same) << same.message;
}

} // namespace

namespace {

TEST_F(TbniWindowTest, EscapeAndTheWindowsCloseRequestLeaveThePopupOpen)
{
    ScopedStateRoot root;
    ChildProcess view(KESTROVAQXTBNI_FAKE, {KESTROVAQXTBNI_FAKE, "--dump-widgets", "--escape"}, Environment());
    ASSERT_TRUE(view.Started());
    ASSERT_EQ(view.Wait(), 0) << view.Errors();
    EXPECT_NE(view.Output().find("Dialog id=132 text=\"Kestrova Client\" sensitive=1 visible=1"), std::string::npos)
        << view.Output();
}

TEST_F(TbniWindowTest, ReachesTheRunningServiceAndSaysWhenItIsDown)
{
    using namespace std::chrono_literals;
    programtest::SetUpRoot root;
    ASSERT_TRUE(root.SetUp()) << testsupport::ReadFileText(root.Output());
    const pid_t service = programtest::Spawn({KESTROVAQX_PATH}, {"KESTROVA_SCM_INPROCESS=1"}, root.Output(), true);
    ASSERT_GT(service, 0);
    const bool started =
        testsupport::AwaitFileText(root.Root().Join("Logs/KestrovaQX.log"), "Completed startup initialization.", 60s);
    std::string shown;
    int exit = -1;
    if (started) {
        ChildProcess tbni(KESTROVAQXTBNI, {KESTROVAQXTBNI, "--dump-widgets"}, Environment());
        exit = tbni.Wait();
        shown = tbni.Output() + tbni.Errors();
    }
    ::kill(service, SIGINT);
    const programtest::RunEnd end = programtest::AwaitEnd(service, 60s);
    ASSERT_TRUE(started) << testsupport::ReadFileText(root.Root().Join("Logs/KestrovaQX.log"));
    EXPECT_TRUE(end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0);
    EXPECT_EQ(exit, 0) << shown;
    // The predictive control object answered: one of the two pop-ups, no box of its own.
    EXPECT_TRUE(shown.find("Dialog id=132") != std::string::npos || shown.find("Dialog id=133") != std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("Unable to contact Kestrova client service."), std::string::npos) << shown;

    ChildProcess stopped(KESTROVAQXTBNI, {KESTROVAQXTBNI, "--dump-widgets"}, Environment());
    EXPECT_EQ(stopped.Wait(), 0) << stopped.Errors();
    EXPECT_NE(stopped.Output().find("KestrovaQXTBNI is unable to contact the Kestrova client service."),
              std::string::npos)
        << stopped.Output();
    EXPECT_NE(stopped.Output().find("Unable to contact Kestrova client service."), std::string::npos)
        << stopped.Output();
    EXPECT_EQ(stopped.Output().find("Dialog id=13"), std::string::npos) << stopped.Output();
}

} // namespace
