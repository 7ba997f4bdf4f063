#include "platform/identity/FolderEmptier.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files/UniqueFd.h"

namespace {

namespace fs = std::filesystem;

class FolderEmptierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kestrova-emptier-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base = pattern;
        fs::create_directories(top());
        fs::create_directories(elsewhere());
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    fs::path top() const { return base / "top"; }
    fs::path elsewhere() const { return base / "elsewhere"; }
    static void Write(const fs::path& file) { std::ofstream(file) << "kept"; }
    plat::sec::FolderEmptying Empty(const plat::sec::AfterListing& afterListing = {}) const
    {
        const plat::files::UniqueFd fd(::open(top().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return plat::sec::EmptyFolderBeneath(fd.Get(), afterListing);
    }

    fs::path base;
};

// The user moves a sub-folder out of the folder while it is being emptied:
// the walk, held between its listing of the sub-folder and its first
// deletion there, passes over it, and it keeps everything it holds where it
// went. The rest goes, and the top folder stays, empty.
TEST_F(FolderEmptierTest, ASubFolderMovedOutMeanwhileKeepsWhatItHolds)
{
    fs::create_directories(top() / "sub" / "deeper");
    Write(top() / "sub" / "f1");
    Write(top() / "sub" / "deeper" / "f2");
    Write(top() / "other");
    bool moved = false;
    const plat::sec::FolderEmptying result = Empty([&](const std::string& folder) {
        if (folder != "sub" || moved) return;
        fs::rename(top() / "sub", elsewhere() / "sub");
        moved = true;
    });
    ASSERT_TRUE(moved);
    EXPECT_TRUE(fs::exists(elsewhere() / "sub" / "f1"));
    EXPECT_TRUE(fs::exists(elsewhere() / "sub" / "deeper" / "f2"));
    EXPECT_TRUE(fs::is_empty(top()));
    EXPECT_EQ(result.stayed, 0u);
}

// A folder replaced meanwhile by a link to another is not followed: the link
// goes, what it pointed at stays.
TEST_F(FolderEmptierTest, AFolderSwappedForALinkMeanwhileIsNeverFollowed)
{
    fs::create_directories(top() / "sub");
    Write(top() / "sub" / "f1");
    fs::create_directories(elsewhere() / "target");
    Write(elsewhere() / "target" / "f1");
    Empty([&](const std::string& folder) {
        if (folder != "sub") return;
        fs::rename(top() / "sub", elsewhere() / "sub");
        fs::create_directory_symlink(elsewhere() / "target", top() / "sub");
    });
    EXPECT_TRUE(fs::exists(elsewhere() / "target" / "f1"));
    EXPECT_TRUE(fs::exists(elsewhere() / "sub" / "f1"));
    EXPECT_TRUE(fs::is_empty(top()));
}

// Nesting has no limit of its own: a tree a hundred folders deep and links
// anywhere in it (never followed) all go.
TEST_F(FolderEmptierTest, ADeepTreeWithLinksGoesWhole)
{
    Write(elsewhere() / "target");
    fs::path folder = top();
    for (int depth = 0; depth < 100; ++depth) {
        folder /= "d";
        fs::create_directory(folder);
        Write(folder / "f");
        fs::create_symlink(elsewhere(), folder / "dirlink");
        fs::create_symlink(elsewhere() / "target", folder / "filelink");
    }
    const plat::sec::FolderEmptying result = Empty();
    EXPECT_EQ(result.stayed, 0u);
    EXPECT_EQ(result.removed, 400u);
    EXPECT_TRUE(fs::is_empty(top()));
    EXPECT_TRUE(fs::exists(elsewhere() / "target"));
}

} // namespace
