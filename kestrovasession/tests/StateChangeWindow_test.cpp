// The countdown dialog's window on a private display, on a clock that stands
// still: its widgets and picture against their references, and a click that
// answers; without a display GTK's failure is logged once and the desktop's
// dialog still answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/testsupport/AwaitFile.h"
#include "common/testsupport/ChildProcess.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/XvfbServer.h"
#include "common/testsupport/gui/Screenshot.h"

namespace {

using testsupport::ChildProcess;

class StateChangeWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string problem = m_gui.Problem(); !problem.empty()) GTEST_SKIP() << problem;
    }
    std::vector<std::string> Environment() const
    {
        return m_gui.Environment({"LC_ALL=en_US.UTF-8", "TZ=UTC0", "KESTROVA_ROOT=" + m_root.Path()});
    }
    void ExpectReference(const std::string& dump, const std::string& name)
    {
        const char* update = std::getenv("KESTROVA_UPDATE_SCREENSHOTS");
        if (update && std::string(update) == "1")
            std::ofstream(KESTROVA_SESSION_REFERENCES "/" + name + ".dump") << dump;
        EXPECT_EQ(dump, testsupport::ReadFileText(KESTROVA_SESSION_REFERENCES "/" + name + ".dump"));
    }

    testsupport::ScopedStateRoot m_root;
    testsupport::GuiEnvironment m_gui;
};

TEST_F(StateChangeWindowTest, TheCountdownAndTheDelayDialogEqualTheirReferences)
{
    for (const std::string name : {"statechange", "statechange-delay"}) {
        const std::string picture = m_gui.Folder() + "/" + name + ".png";
        std::vector<std::string> args{KESTROVA_STATECHANGE_VIEW, "--screenshot", picture};
        if (name == "statechange-delay") args.push_back("--delay");
        ChildProcess view(KESTROVA_STATECHANGE_VIEW, args, Environment());
        ASSERT_TRUE(view.Started());
        ASSERT_EQ(view.Wait(), 0) << view.Output() << view.Errors();
        const std::string output = view.Output();
        ASSERT_EQ(output.rfind("gtk=1\n", 0), 0u) << output;
        const std::size_t end = output.find("answer=");
        ASSERT_NE(end, std::string::npos) << output;
        ExpectReference(output.substr(6, end - 6), name);
        EXPECT_NE(output.find("answer=0\ndisplay-failures=0\n"), std::string::npos) << output;
        const testsupport::ScreenshotComparison same =
            testsupport::CompareScreenshot(picture, KESTROVA_SESSION_REFERENCES "/" + name + ".png", KESTROVA_GUI_OUTPUT);
        EXPECT_TRUE(same.same) << name << ": " << same.message;
    }
}

TEST_F(StateChangeWindowTest, AClickInTheWindowAnswers)
{
    const struct {
        std::vector<std::string> args;
        const char* answer;
    } cases[] = {
        {{"--click", "1002"}, "answer=-1\n"},            // Skip
        {{"--click", "1003"}, "answer=0\n"},             // Now
        {{"--delay", "--click", "1"}, "answer=1\n"},     // OK on the first entry
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{KESTROVA_STATECHANGE_VIEW};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildProcess view(KESTROVA_STATECHANGE_VIEW, args, Environment());
        ASSERT_EQ(view.Wait(), 0) << view.Errors();
        EXPECT_NE(view.Output().find(c.answer), std::string::npos) << c.args.back() << "\n" << view.Output();
    }
}

TEST(StateChangeWithoutDisplayTest, GtksFailureIsLoggedOnceAndTheDesktopsDialogAnswers)
{
    testsupport::ScopedStateRoot root;
    ChildProcess view(KESTROVA_STATECHANGE_VIEW, {KESTROVA_STATECHANGE_VIEW, "--click-desktop", "1002"},
                      testsupport::EnvironmentWith({"DISPLAY=:65000", "WAYLAND_DISPLAY=", "GDK_BACKEND=x11",
                                                    "KESTROVA_ROOT=" + root.Path()}));
    ASSERT_EQ(view.Wait(), 0) << view.Errors();
    EXPECT_EQ(view.Output(), "gtk=0\nanswer=-1\ndisplay-failures=1\n");
}

} // namespace
