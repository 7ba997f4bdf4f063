// A session's end as its folder tells it: a log-off renames the folder aside
// before it empties it, so the folder's move is the end as much as its removal;
// another session's move, or the session's own files changing, is not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/identity/SessionEndWatch.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

namespace fs = std::filesystem;

constexpr DWORD kWatchedSession = 3;
constexpr DWORD kNeighbourSession = 4;

// Where a log-off moves a session's folder before it empties it.
std::string AsideName(DWORD session)
{
    return plat::StatePath("sessions/.gone." + std::to_string(session) + "." + std::to_string(::getpid()) + ".1");
}

void MoveAside(DWORD session)
{
    fs::rename(plat::StatePath(plat::sec::SessionFolderName(session)), AsideName(session));
}

struct EndCase {
    const char* name;
    std::function<void()> change;
    bool ended;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class SessionEndWatchMoves : public ::testing::TestWithParam<EndCase> {
protected:
    void SetUp() override
    {
        for (const DWORD session : {kWatchedSession, kNeighbourSession})
            ASSERT_EQ(plat::sec::EnsureSessionFolder(session, ::geteuid()), 0u);
        // Something inside, as a session's programs leave their windows and objects.
        std::ofstream(plat::StatePath(plat::sec::SessionFolderName(kWatchedSession)) + "/windows.txt") << "w";
    }
    plat::testing::TempStateRoot root;
};

TEST_P(SessionEndWatchMoves, TheSessionEndsWhenItsFolderLeavesItsPlace)
{
    plat::sec::SessionEndWatch watch(kWatchedSession);
    ASSERT_EQ(watch.State(), plat::sec::SessionEndWatch::Watching::Yes);
    EXPECT_FALSE(watch.Ended());
    GetParam().change();
    EXPECT_EQ(watch.Ended(), GetParam().ended);
    // What it saw stays.
    EXPECT_EQ(watch.Ended(), GetParam().ended);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionEndWatchMoves,
    ::testing::Values(
        EndCase{"ItsOwnFilesChange",
                [] {
                    std::ofstream(plat::StatePath(plat::sec::SessionFolderName(kWatchedSession)) + "/windows.txt")
                        << "changed";
                },
                false},
        EndCase{"AnotherSessionsFolderIsMovedAsideAndEmptied",
                [] {
                    MoveAside(kNeighbourSession);
                    fs::remove_all(AsideName(kNeighbourSession));
                },
                false},
        EndCase{"ItsFolderIsMovedAsideAndEmptied",
                [] {
                    MoveAside(kWatchedSession);
                    fs::remove_all(AsideName(kWatchedSession));
                },
                true},
        // A log-on right after the log-off: its folder takes the same name, and
        // may take the old one's inode number too.
        EndCase{"ItsFolderIsMovedAsideAndAnotherMadeInItsPlace",
                [] {
                    MoveAside(kWatchedSession);
                    fs::remove_all(AsideName(kWatchedSession));
                    ASSERT_EQ(plat::sec::EnsureSessionFolder(kWatchedSession, ::geteuid()), 0u);
                },
                true},
        EndCase{"TheLogOffRemovesIt",
                [] { ASSERT_EQ(plat::sec::RemoveSessionFolder(kWatchedSession), 0u); }, true}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
