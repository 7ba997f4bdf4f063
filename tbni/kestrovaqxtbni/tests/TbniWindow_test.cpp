// The notification-area program as a person sees it, on a private display: the
// adaptive pop-up over fakes of the service (its dump and picture against their
// references), the program's instances in their sessions, and the pop-up over
// the built service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/testsupport/ChildProcess.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/XvfbServer.h"
#include "common/testsupport/gui/Screenshot.h"

namespace {

using namespace testsupport;

std::string TbniReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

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
    EXPECT_EQ(view.Output(), TbniReadText(TBNI_REFERENCES "/adaptive.dump")) << view.Errors();
    const ScreenshotComparison same = CompareScreenshot(picture, TBNI_REFERENCES "/adaptive.png", KESTROVA_GUI_OUTPUT);
    EXPECT_TRUE(same.same) << same.message;
}

} // namespace
