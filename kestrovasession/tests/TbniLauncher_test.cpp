// The agent's starts of the notification-area program: one per request, one at
// a time, what is asked meanwhile folded into one start after the one under way.
// The program is a script that records its starts and ends; each run waits on a
// FIFO until the test lets it end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/ChildReaper.h"
#include "common/testsupport/AwaitFile.h"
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
            // The FIFO is held open (read-write never waits for a writer) before
            // the start is written down, so a release finds its reader there.
            script << "#!/bin/sh\nexec 3<> '" << fifo << "'\n"
                   << "echo \"start $1\" >> '" << log << "'\n"
                   << "read line <&3\n"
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
    // Lets the next start end, once its program is there. Asked for only once the
    // launcher has made that start (it makes a folded one before it counts the
    // last as settled): one not made fails at once, a program that never gets
    // there at the guard against a hang, each with what came.
    ::testing::AssertionResult Release()
    {
        const std::size_t next = ++released;
        if (launcher.Started().Value() < next)
            return ::testing::AssertionFailure() << "start " << next << " was not made; the starts:\n" << Starts();
        const bool there = testsupport::AwaitFile(
            log,
            [next](const std::string& text) {
                std::size_t starts = 0;
                for (std::size_t at = text.find("start "); at != std::string::npos; at = text.find("start ", at + 1))
                    ++starts;
                return starts >= next;
            },
            plat::testing::kHangGuard);
        if (!there) return ::testing::AssertionFailure() << "start " << next << " never came; the starts:\n" << Starts();
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return ::testing::AssertionFailure() << "start " << next << " holds no release: " << std::strerror(errno);
        const bool written = ::write(fd, "go\n", 3) == 3;
        ::close(fd);
        if (!written) return ::testing::AssertionFailure() << "the release of start " << next << " was not written";
        return ::testing::AssertionSuccess();
    }

    testsupport::ScopedStateRoot root;
    std::string install = root.Join("Product");
    std::string log = root.Join("starts.txt");
    std::string fifo = root.Join("release");
    std::size_t released = 0;
    CChildReaper reaper;
    CTbniLauncher launcher{[this] { return plat::Utf8ToUtf16(install); }, reaper};
};

// The program may have ended since the last request (its menu's Exit, a crash):
// the same request starts it again.
TEST_F(TbniLauncherTest, ARequestLikeTheLastStartsTheProgramAgainOnceItHasEnded)
{
    ASSERT_EQ(launcher.SetShow(true), S_OK);
    ASSERT_TRUE(Release());
    ASSERT_TRUE(launcher.Settled().AwaitAtLeast(1, plat::testing::kHangGuard));
    EXPECT_EQ(launcher.Started().Value(), 1u);

    ASSERT_EQ(launcher.SetShow(true), S_OK);
    ASSERT_EQ(launcher.Started().Value(), 2u); // else nothing would take the release
    ASSERT_TRUE(Release());
    ASSERT_TRUE(launcher.Settled().AwaitAtLeast(2, plat::testing::kHangGuard));
    ASSERT_EQ(launcher.SetShow(false), S_OK);
    ASSERT_EQ(launcher.SetShow(false), S_OK); // while the first runs: one more after it
    ASSERT_TRUE(Release());
    ASSERT_TRUE(launcher.Settled().AwaitAtLeast(3, plat::testing::kHangGuard));
    ASSERT_TRUE(Release());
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
    ASSERT_TRUE(Release());
    ASSERT_TRUE(launcher.Settled().AwaitAtLeast(1, plat::testing::kHangGuard));
    ASSERT_EQ(launcher.Started().Value(), 2u);
    ASSERT_TRUE(Release());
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
    ASSERT_TRUE(Release());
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
