#include "platform/stateroot/StateRoot.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/OtherProcessTest.h"
#include "platform/base/PlatformLog.h"
#include "platform/base/WinError.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

mode_t ModeOf(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The platform's log lines while it lives.
class LogCapture {
public:
    LogCapture()
    {
        Lines().clear();
        plat::SetPlatformLogSink(Keep);
    }
    ~LogCapture() { plat::SetPlatformLogSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> Taken()
    {
        std::lock_guard lock(Mutex());
        return Lines();
    }

private:
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    static void Keep(plat::PlatformLogLevel level, std::string_view line)
    {
        std::lock_guard lock(Mutex());
        Lines().push_back((level == plat::PlatformLogLevel::Warning ? "W " : "? ") + std::string(line));
    }
};

TEST(StateRoot, FollowsTheEnvironmentAtEveryCall)
{
    plat::testing::TempStateRoot first;
    EXPECT_EQ(plat::StateRoot(), first.Path());
    {
        plat::testing::TempStateRoot second;
        EXPECT_EQ(plat::StatePath("registry/registry.db"), second.Path() + "/registry/registry.db");
    }
    ::setenv("KESTROVA_ROOT", (first.Path() + "//").c_str(), 1);
    EXPECT_EQ(plat::StatePath("/x"), first.Path() + "/x");
}

TEST(StateRoot, EnsureStateFolderGivesEachFolderTheTablesModeAndTightensLooserOnes)
{
    plat::testing::TempStateRoot root;
    ::chmod(root.Path().c_str(), 0777);
    const struct {
        const char* folder;
        mode_t mode;
    } cases[] = {
        {"", 0711},         {"registry", 0755},       {"Users", 0711},      {"sessions", 0755},
        {"run", 0711},      {"power", 0755},          {"International", 0755}, {"Data", 0711},
        {"Data/Config", 0711}, {"Data/Config/Scripts", 0755}, {"Logs", 0700}, {"Tasks", 0700},
        {"WMI", 0700},      {"windows", 0700},        {"a/b", 0700},
    };
    ASSERT_EQ(plat::EnsureStateFolder("Data/Config/Scripts"), ERROR_SUCCESS);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(plat::StateFolderMode(c.folder), c.mode);
        ASSERT_EQ(plat::EnsureStateFolder(c.folder), ERROR_SUCCESS);
        const std::string path = plat::StatePath(c.folder);
        EXPECT_EQ(ModeOf(path), c.mode);
        ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
        ASSERT_EQ(plat::EnsureStateFolder(c.folder), ERROR_SUCCESS);
        EXPECT_EQ(ModeOf(path), c.mode);
    }
}

TEST(StateRoot, AFolderOfAnotherOwnerIsRefusedNeverRepaired)
{
    plat::testing::TempStateRoot root;
    ASSERT_EQ(plat::EnsureStateFolder("power"), ERROR_SUCCESS);
    const std::string power = root.Path() + "/power";
    if (::chown(power.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "changing an owner needs root";
    ASSERT_EQ(::chmod(power.c_str(), 0777), 0);
    LogCapture log;
    EXPECT_EQ(plat::EnsureStateFolder("power"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::EnsureStateFolder("power/below"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ModeOf(power), 0777u);
    // Logged once for the folder, however often it is refused, with its path and why.
    const auto lines = log.Taken();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "W Refused the state folder " + power + ": owned by uid 65534 (" +
                            plat::StateUserName(65534) + "), not uid " + std::to_string(::geteuid()) + " (" +
                            plat::StateUserName(::geteuid()) + ")");
}

TEST(StateRoot, AUsersFolderIsMadeForItsUserWhoAloneMakesFoldersBelowIt)
{
    plat::testing::TempStateRoot root;
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    ASSERT_EQ(plat::EnsureStateFolderOwnedBy("Users/nobody", 65534), ERROR_SUCCESS);
    struct stat st{};
    ASSERT_EQ(::stat((root.Path() + "/Users/nobody").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(ModeOf(root.Path() + "/Users"), 0711u);
    // Accepted again as it is; a user folder of the wrong owner is not.
    EXPECT_EQ(plat::EnsureStateFolderOwnedBy("Users/nobody", 65534), ERROR_SUCCESS);
    EXPECT_EQ(plat::EnsureStateFolderOwnedBy("Users/nobody", 0), ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::EnsureStateFolder("Users/nobody"), ERROR_SUCCESS);
    // The machine's owner makes nothing inside a user's folder.
    EXPECT_EQ(plat::EnsureStateFolder("Users/nobody/registry"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::StateUserName(65534), "nobody");
}

// A user's own folder gets the user's group, never its maker's: root's group
// would reach into it. A uid without an account gets the overflow group.
TEST(StateRoot, AUsersFolderGetsItsUsersGroup)
{
    plat::testing::TempStateRoot root;
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
    uid_t noAccount = 4242;
    while (::getpwuid(noAccount) != nullptr) ++noAccount;
    for (const uid_t uid : {uid_t{1}, uid_t{65534}, noAccount}) {
        SCOPED_TRACE(uid);
        const passwd* account = ::getpwuid(uid);
        const gid_t expected = account != nullptr ? account->pw_gid : 65534;
        for (const std::string& folder : {"sessions/" + std::to_string(uid), "Users/" + plat::StateUserName(uid)}) {
            ASSERT_EQ(plat::EnsureStateFolderOwnedBy(folder, uid), ERROR_SUCCESS) << folder;
            struct stat st{};
            ASSERT_EQ(::stat((root.Path() + "/" + folder).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, uid) << folder;
            EXPECT_EQ(st.st_gid, expected) << folder;
        }
    }
}

// Runs as uid 65534 in a root made by AnotherUserOnlyChecks.
TEST(StateRoot, DISABLED_AsNobodyOnlyChecks)
{
    ASSERT_FALSE(plat::IsStateOwner());
    EXPECT_EQ(plat::EnsureStateFolder("registry"), ERROR_SUCCESS);
    EXPECT_EQ(plat::EnsureStateFolder("Logs"), ERROR_ACCESS_DENIED);     // missing: root makes it
    EXPECT_EQ(plat::EnsureStateFolder("power"), ERROR_ACCESS_DENIED);    // writable by others
    EXPECT_EQ(plat::EnsureStateFolder("run/x"), ERROR_ACCESS_DENIED);    // root's, not passable to make
    EXPECT_EQ(plat::EnsureStateFolder("Users/nobody/registry"), ERROR_SUCCESS);
    EXPECT_EQ(ModeOf(plat::StatePath("Users/nobody/registry")), 0700u);
    EXPECT_EQ(plat::EnsureStateFolder("Users/root"), ERROR_ACCESS_DENIED);
}

TEST(StateRoot, AnotherUserOnlyChecks)
{
    plat::testing::TempStateRoot root;
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(plat::EnsureStateFolder("registry"), ERROR_SUCCESS);
    ASSERT_EQ(plat::EnsureStateFolder("power"), ERROR_SUCCESS);
    ASSERT_EQ(plat::EnsureStateFolder("run"), ERROR_SUCCESS);
    ASSERT_EQ(plat::EnsureStateFolderOwnedBy("Users/nobody", 65534), ERROR_SUCCESS);
    ASSERT_EQ(plat::EnsureStateFolderOwnedBy("Users/root", 0), ERROR_SUCCESS);
    ASSERT_EQ(::chmod((root.Path() + "/power").c_str(), 0777), 0);
    EXPECT_EQ(plat::testing::RunAsUid(65534, "StateRoot.DISABLED_AsNobodyOnlyChecks"), 0);
    EXPECT_EQ(::access((root.Path() + "/Logs").c_str(), F_OK), -1);
    EXPECT_EQ(ModeOf(root.Path() + "/power"), 0777u);
}

TEST(StateRoot, EnsureStateFolderReportsAFileInTheWay)
{
    plat::testing::TempStateRoot root;
    FILE* f = std::fopen((root.Path() + "/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(plat::EnsureStateFolder("file"), ERROR_DIRECTORY);
    EXPECT_EQ(plat::GetLastError(), ERROR_DIRECTORY);
    EXPECT_NE(plat::EnsureStateFolder("file/below"), ERROR_SUCCESS);
}

TEST(StateRoot, ALinkInAStateFoldersPlaceIsRefusedAndItsTargetKeepsItsMode)
{
    plat::testing::TempStateRoot root;
    plat::testing::TempStateRoot outside;
    ASSERT_EQ(::chmod(outside.Path().c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.Path().c_str(), (root.Path() + "/run").c_str()), 0);
    ::setenv("KESTROVA_ROOT", root.Path().c_str(), 1);
    LogCapture log;
    EXPECT_EQ(plat::EnsureStateFolder("run"), ERROR_DIRECTORY);
    EXPECT_EQ(ModeOf(outside.Path()), 0755u);
    EXPECT_EQ(log.Taken(),
              std::vector<std::string>{"W Refused the state folder " + root.Path() + "/run: a link or file in a folder's place"});
}

} // namespace
