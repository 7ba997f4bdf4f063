// The agent's starts of the notification-area program: once per change of the
// setting, one at a time, what is asked meanwhile folded into the next start.
// The program is a script that records its starts and ends; each run waits on a
// FIFO until the test lets it end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/ChildReaper.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovasession/TbniLauncher.h"
#include "platform/base/HangGuard.h"
#include "platform/base/Text.h"

namespace {

class TbniLauncherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(install + "/bin");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const std::string program = install + "/bin/KestrovaQXTBNI";
        {
            std::ofstream script(program);
            script << "#!/bin/sh\necho \"start $1\" >> '" << log << "'\n"
                   << "read line < '" << fifo << "'\n"
                   << "echo \"end $1\" >> '" << log << "'\n";
        }
        ::chmod(program.c_str(), 0755);
    }
    std::string Starts() const
    {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Lets the start under way end (waits for it to be there).
    void Release() const { std::ofstream(fifo) << "go\n"; }

    testsupport::ScopedStateRoot root;
    std::string install = root.Join("Product");
    std::string log = root.Join("starts.txt");
    std::string fifo = root.Join("release");
    CChildReaper reaper;
    CTbniLauncher launcher{[this] { return plat::Utf8ToUtf16(install); }, reaper};
};

TEST_F(TbniLauncherTest, StartsOncePerChangeOneAtATimeWithTheLastSettingAskedMeanwhile)
{
    // The same setting asked again starts nothing more.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(launcher.SetShow(true), S_OK);
    Release();
    ASSERT_TRUE(launcher.Settled().AwaitAtLeast(1, plat::testing::kHangGuard));
    EXPECT_EQ(launcher.SetShow(true), S_OK);
    EXPECT_EQ(Starts(), "start -install\nend -install\n");

    // While "-uninstall" runs, three changes fold into the last: one start,
    // once it has ended.
    ASSERT_EQ(launcher.SetShow(false), S_OK);
    for (const bool show : {true, false, true}) ASSERT_EQ(launcher.SetShow(show), S_OK);
    Release();
    // While that start runs, a change and its undoing start nothing.
    ASSERT_TRUE(launcher.Settled().AwaitAtLeast(2, plat::testing::kHangGuard));
    ASSERT_EQ(launcher.SetShow(false), S_OK);
    ASSERT_EQ(launcher.SetShow(true), S_OK);
    Release();
    ASSERT_TRUE(launcher.Settled().AwaitAtLeast(3, plat::testing::kHangGuard));
    launcher.Stop();
    EXPECT_EQ(launcher.Settled().Value(), 3u);
    EXPECT_EQ(Starts(), "start -install\nend -install\nstart -uninstall\nend -uninstall\nstart -install\nend -install\n");
}

TEST_F(TbniLauncherTest, AfterTheSessionsEndNothingStarts)
{
    launcher.OnSessionEnd();
    EXPECT_EQ(launcher.SetShow(true), S_OK);
    EXPECT_EQ(launcher.AwaitInstancesEnded(0), 0u);
    EXPECT_EQ(Starts(), "");
}

} // namespace
