// A session's folder under its hostile user, end to end: the built service and
// kplat as scripts/run.sh runs them in a fresh state root, and this program's
// helpers as uid 65534 with a session at the console. What the user moves into
// its folder is emptied at the log-off with the user's rights only, so root's
// and another user's files stay; a tree of any depth goes; the log-off
// completes and the service ends the session.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestrovaqx/service/tests/hostile/ServiceUnderAttack.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"

namespace {

namespace fs = std::filesystem;
using namespace hostile;

constexpr uid_t kOtherUid = 65533;

fs::path ConsoleFolder() { return plat::StatePath(plat::sec::SessionFolderName(plat::sec::kSimulatedConsoleSessionId)); }

// ---------------------------------------------------------------------------
// The helpers, as uid 65534.

// Moves the folders root made in the user's own folder into its session's.
TEST(HostileSessionFolderPeer, DISABLED_MoveIn)
{
    if (Role() != "move-in") GTEST_SKIP();
    const fs::path home = plat::StatePath("Users/" + plat::StateUserName(::getuid()));
    for (const char* name : {"mine", "mine2"}) {
        ASSERT_EQ(::rename((home / name).c_str(), (ConsoleFolder() / name).c_str()), 0) << name;
    }
    Say('d');
}

// A hundred nested folders, a file in each, in the session's folder.
TEST(HostileSessionFolderPeer, DISABLED_DeepTree)
{
    if (Role() != "deep-tree") GTEST_SKIP();
    fs::path folder = ConsoleFolder();
    for (int depth = 0; depth < 100; ++depth) {
        folder /= "d";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
        std::ofstream(folder / "f") << depth;
    }
    Say('d');
}

// ---------------------------------------------------------------------------
// The tests, as root

class HostileSessionFolderTest : public ServiceUnderAttack {
protected:
    // A log-on of the hostile user at the console, seen by the service.
    void LogOn()
    {
        StartService();
        ASSERT_TRUE(Kplat({"session", "logon", Account()})) << Everything();
        ASSERT_TRUE(AwaitLog("Discovered new session.")) << Everything();
    }
    // The helper as the hostile user in its role, to its end.
    void RunHelper(const std::string& test, const std::string& role)
    {
        Helper helper(kHostileUid, test, role);
        ASSERT_TRUE(helper.Started());
        ASSERT_EQ('d', helper.Read()) << Everything();
        EXPECT_EQ(0, helper.End());
    }
    // Where the log-off kept what stayed of the folder (the only folder aside).
    static fs::path Kept()
    {
        for (const auto& entry : fs::directory_iterator(plat::StatePath("sessions"))) {
            if (entry.path().filename().string().starts_with(".gone.")) return entry.path();
        }
        return {};
    }
    static bool LoggedOff()
    {
        std::optional<plat::sec::SimulatedConsole> console;
        return plat::sec::ReadSimulatedConsole(&console) == ERROR_SUCCESS && console && console->userName.empty();
    }
};

// The user moves into its session's folder a folder of its own that holds a
// folder and file of root's, and another that holds another user's: the
// log-off removes the user's own, and root's and the other user's files stay.
TEST_F(HostileSessionFolderTest, FilesTheUserCouldNotDeleteOutliveItsLogOff)
{
    ASSERT_NO_FATAL_FAILURE(LogOn());
    const fs::path home = plat::StatePath("Users/" + plat::StateUserName(kHostileUid));
    auto make = [](const fs::path& folder, uid_t owner, mode_t mode) {
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    };
    auto write = [](const fs::path& file, uid_t owner) {
        std::ofstream(file) << "kept";
        ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
    };
    make(home / "mine", kHostileUid, 0700);
    make(home / "mine" / "rootdir", 0, 0755);
    write(home / "mine" / "rootdir" / "secret", 0);
    make(home / "mine2", kHostileUid, 0700);
    make(home / "mine2" / "other", kOtherUid, 0755);
    write(home / "mine2" / "other" / "file", kOtherUid);
    write(home / "mine2" / "own", kHostileUid);
    ASSERT_NO_FATAL_FAILURE(RunHelper("HostileSessionFolderPeer.DISABLED_MoveIn", "move-in"));
    ASSERT_TRUE(Kplat({"session", "logoff"})) << Everything();
    EXPECT_TRUE(LoggedOff());
    EXPECT_FALSE(fs::exists(ConsoleFolder()));
    const fs::path kept = Kept();
    ASSERT_FALSE(kept.empty()) << "nothing was kept aside";
    EXPECT_TRUE(fs::exists(kept / "mine" / "rootdir" / "secret"));
    EXPECT_TRUE(fs::exists(kept / "mine2" / "other" / "file"));
    EXPECT_FALSE(fs::exists(kept / "mine2" / "own"));
}

// A tree a hundred folders deep in the session's folder: the log-off
// succeeds, the console is logged off, the folder goes whole, and the
// service ends the session.
TEST_F(HostileSessionFolderTest, ADeepTreeNeitherFailsTheLogOffNorStays)
{
    ASSERT_NO_FATAL_FAILURE(LogOn());
    ASSERT_NO_FATAL_FAILURE(RunHelper("HostileSessionFolderPeer.DISABLED_DeepTree", "deep-tree"));
    ASSERT_TRUE(Kplat({"session", "logoff"})) << Everything();
    EXPECT_TRUE(LoggedOff());
    EXPECT_FALSE(fs::exists(ConsoleFolder()));
    EXPECT_EQ(Kept(), fs::path());
    // Said once at the start, before the log-on, and again for the log-off.
    EXPECT_TRUE(AwaitLog("Notifying other modules that no users are logged in.", 2)) << Everything();
}

} // namespace
