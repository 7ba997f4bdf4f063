// The agent's starts of the notification-area program: one per request, one at
// a time, what is asked meanwhile folded into one start after the one under way.
// The program is a script that records its starts and ends; each run waits on a
// FIFO until the test lets it end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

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

// The program may have ended since the last request (its menu's Exit, a crash):
// the same request starts it again.
TEST_F(TbniLauncherTest, ARequestLikeTheLastStartsTheProgramAgainOnceItHasEnded)
{
    ASSERT_EQ(launcher.SetShow(true), S_OK);
    Release();
    ASSERT_TRUE(launcher.Settled().AwaitAtLeast(1, plat::testing::kHangGuard));
    EXPECT_EQ(launcher.Started().Value(), 1u);

    ASSERT_EQ(launcher.SetShow(true), S_OK);
    ASSERT_EQ(launcher.Started().Value(), 2u); // else nothing would take the release
    Release();
    ASSERT_TRUE(launcher.Settled().AwaitAtLeast(2, plat::testing::kHangGuard));
    ASSERT_EQ(launcher.SetShow(false), S_OK);
    ASSERT_EQ(launcher.SetShow(false), S_OK); // while the first runs: one more after it
    Release();
    ASSERT_TRUE(launcher.Settled().AwaitAtLeast(3, plat::testing::kHangGuard));
    Release();
    ASSERT_TRUE(launcher.Settled().AwaitAtLeast(4, plat::testing::kHangGuard));
    launcher.Stop();
    EXPECT_EQ(launcher.Started().Value(), 4u);
    EXPECT_EQ(Starts(), "start -install\nend -install\nstart -install\nend -install\n"
                        "start -uninstall\nend -uninstall\nstart -uninstall\nend -uninstall\n");
}

// What is asked while a start runs: one start once it has ended, with the last
// setting asked; nothing starts beside the one under way.
struct FoldCase {
    const char* name;
    bool first;
    std::vector<bool> meanwhile;
    const char* starts;
};

void PrintTo(const FoldCase& c, std::ostream* out) { *out << c.name; }

class TbniLauncherFold : public TbniLauncherTest, public ::testing::WithParamInterface<FoldCase> {};

TEST_P(TbniLauncherFold, RequestsWhileAStartRunsMakeOneStartAfterItWithTheLastSetting)
{
    const FoldCase& c = GetParam();
    ASSERT_EQ(launcher.SetShow(c.first), S_OK);
    for (const bool show : c.meanwhile) ASSERT_EQ(launcher.SetShow(show), S_OK);
    EXPECT_EQ(launcher.Started().Value(), 1u);
    Release();
    ASSERT_TRUE(launcher.Settled().AwaitAtLeast(1, plat::testing::kHangGuard));
    ASSERT_EQ(launcher.Started().Value(), 2u);
    Release();
    ASSERT_TRUE(launcher.Settled().AwaitAtLeast(2, plat::testing::kHangGuard));
    launcher.Stop();
    EXPECT_EQ(launcher.Started().Value(), 2u);
    EXPECT_EQ(Starts(), c.starts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TbniLauncherFold,
    ::testing::Values(
        FoldCase{"ShownTwiceWhileShown", true, {true, true}, "start -install\nend -install\nstart -install\nend -install\n"},
        FoldCase{"HiddenAndShownWhileShown", true, {false, true},
                 "start -install\nend -install\nstart -install\nend -install\n"},
        FoldCase{"ShownAndHiddenWhileShown", true, {true, false},
                 "start -install\nend -install\nstart -uninstall\nend -uninstall\n"},
        FoldCase{"ThreeChangesWhileHidden", false, {true, false, true},
                 "start -uninstall\nend -uninstall\nstart -install\nend -install\n"},
        FoldCase{"HiddenWhileHidden", false, {false}, "start -uninstall\nend -uninstall\nstart -uninstall\nend -uninstall\n"}),
    [](const auto& param) { return std::string(param.param.name); });

// A start under way at the session's end settles afterwards: a request made
// while it ran starts nothing then.
TEST_F(TbniLauncherTest, AStartThatSettlesAfterTheSessionsEndStartsNothingMore)
{
    ASSERT_EQ(launcher.SetShow(true), S_OK);
    ASSERT_EQ(launcher.SetShow(false), S_OK);
    launcher.OnSessionEnd();
    Release();
    ASSERT_TRUE(launcher.Settled().AwaitAtLeast(1, plat::testing::kHangGuard));
    EXPECT_EQ(launcher.Started().Value(), 1u);
    EXPECT_EQ(launcher.AwaitInstancesEnded(0), 0u);
    launcher.Stop();
    EXPECT_EQ(launcher.Started().Value(), 1u);
    EXPECT_EQ(Starts(), "start -install\nend -install\n");
}

TEST_F(TbniLauncherTest, AfterTheSessionsEndNothingStarts)
{
    launcher.OnSessionEnd();
    EXPECT_EQ(launcher.SetShow(true), S_OK);
    EXPECT_EQ(launcher.AwaitInstancesEnded(0), 0u);
    EXPECT_EQ(Starts(), "");
}

} // namespace
