// The program's session ends when its session's folder goes, or is replaced by
// another log-on's folder under the same id; nothing else ends it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/testsupport/StateRoot.h"
#include "platform/identity/SessionFolder.h"
#include "tbni/kestrovaqxtbni/SessionEndWatch.h"

namespace {

namespace fs = std::filesystem;

constexpr DWORD kSession = 3;
constexpr DWORD kOtherSession = 4;

struct WatchCase {
    const char* name;
    std::function<void(const std::string& folder, const std::string& other)> change;
    bool ended;
};

void PrintTo(const WatchCase& c, std::ostream* out) { *out << c.name; }

class SessionEndWatchTest : public ::testing::TestWithParam<WatchCase> {
protected:
    void SetUp() override
    {
        for (const DWORD session : {kSession, kOtherSession})
            ASSERT_EQ(plat::sec::EnsureSessionFolder(session, ::geteuid()), 0u);
    }
    testsupport::ScopedStateRoot root;
    std::string folder = root.Join("sessions/" + std::to_string(kSession));
    std::string other = root.Join("sessions/" + std::to_string(kOtherSession));
};

TEST_P(SessionEndWatchTest, EndsWhenTheSessionsFolderGoesOrIsAnotherOne)
{
    CSessionEndWatch watch(kSession);
    ASSERT_GE(watch.Descriptor(), 0);
    EXPECT_FALSE(watch.Ended());
    GetParam().change(folder, other);
    EXPECT_EQ(watch.Ended(), GetParam().ended);
    // What it saw stays.
    EXPECT_EQ(watch.Ended(), GetParam().ended);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionEndWatchTest,
    ::testing::Values(
        WatchCase{"ItsOwnFilesChange",
                  [](const std::string& folder, const std::string&) { std::ofstream(folder + "/windows.txt") << "x"; },
                  false},
        WatchCase{"AnotherSessionsFolderGoes",
                  [](const std::string&, const std::string& other) { fs::remove_all(other); }, false},
        WatchCase{"ItsFolderGoes", [](const std::string& folder, const std::string&) { fs::remove_all(folder); },
                  true},
        // As a log-off removes it: moved aside first, then emptied.
        WatchCase{"ItsFolderIsMovedAside",
                  [](const std::string& folder, const std::string&) {
                      const fs::path aside = fs::path(folder).parent_path() / ".gone.3.1.0";
                      fs::rename(folder, aside);
                  },
                  true},
        WatchCase{"ItsFolderIsRemovedAsALogOffRemovesIt",
                  [](const std::string&, const std::string&) {
                      ASSERT_EQ(plat::sec::RemoveSessionFolder(kSession), 0u);
                  },
                  true},
        WatchCase{"ItsFolderIsMadeAgainUnderTheSameId",
                  [](const std::string& folder, const std::string&) {
                      fs::remove_all(folder);
                      fs::create_directory(folder);
                  },
                  true},
        // The watched folder itself goes: the session's folder now at the path
        // is another.
        WatchCase{"TheSessionsFolderIsReplaced",
                  [](const std::string& folder, const std::string&) {
                      const fs::path sessions = fs::path(folder).parent_path();
                      fs::rename(sessions, sessions.string() + ".old");
                      fs::create_directories(folder);
                  },
                  true}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(SessionEndWatchOutside, ASessionWithoutAFolderIsNotWatched)
{
    testsupport::ScopedStateRoot root;
    fs::create_directories(root.Join("sessions"));
    CSessionEndWatch watch(kSession);
    EXPECT_LT(watch.Descriptor(), 0);
    EXPECT_FALSE(watch.Ended());
}

} // namespace
