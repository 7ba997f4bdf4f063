#include "platform/stateroot/StateRoot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/WinError.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

mode_t ModeOf(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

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

TEST(StateRoot, EnsureStateFolderMakesOwnerOnlyFoldersAndTightensOldOnes)
{
    plat::testing::TempStateRoot root;
    ASSERT_EQ(plat::EnsureStateFolder("a/b"), ERROR_SUCCESS);
    EXPECT_EQ(ModeOf(root.Path() + "/a"), 0700u);
    EXPECT_EQ(ModeOf(root.Path() + "/a/b"), 0700u);

    ASSERT_EQ(::chmod((root.Path() + "/a/b").c_str(), 0777), 0);
    ASSERT_EQ(plat::EnsureStateFolder("a/b"), ERROR_SUCCESS);
    EXPECT_EQ(ModeOf(root.Path() + "/a/b"), 0700u);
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
    EXPECT_EQ(plat::EnsureStateFolder("run"), ERROR_DIRECTORY);
    EXPECT_EQ(ModeOf(outside.Path()), 0755u);
}

} // namespace
