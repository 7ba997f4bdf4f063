#include "platform/identity/FolderEmptier.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/UniqueFd.h"
#include "platform/identity/tests/EmptierScratch.h"

namespace {

namespace fs = std::filesystem;
using plat::sec::FolderEmptying;
using plat::sec::kOpenLevels;

class FolderEmptierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(top());
        fs::create_directories(elsewhere());
    }
    fs::path top() const { return scratch.Path() / "top"; }
    fs::path elsewhere() const { return scratch.Path() / "elsewhere"; }
    static void Write(const fs::path& file)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "kept";
    }
    FolderEmptying Empty(const plat::sec::AfterListing& afterListing = {}) const
    {
        const plat::files::UniqueFd fd(::open(top().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return plat::sec::EmptyFolderBeneath(fd.Get(), afterListing);
    }
    // A hook that makes `change` once, when the walk has listed the folder
    // `name` at `depth`.
    static plat::sec::AfterListing Once(std::size_t depth, const std::string& name, std::function<void()> change,
                                        bool* changed)
    {
        return [=](std::size_t at, const std::string& folder) {
            if (at != depth || folder != name || *changed) return;
            change();
            *changed = true;
        };
    }

    plat::sec::testing::EmptierScratch scratch;
};

std::size_t OpenDescriptors()
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Every kind of entry goes, whatever its name; links go and are never followed.
TEST_F(FolderEmptierTest, EveryKindOfEntryGoesAndNoLinkIsFollowed)
{
    Write(elsewhere() / "target");
    Write(elsewhere() / "dir" / "f");
    Write(top() / "file");
    fs::create_directory_symlink(elsewhere() / "dir", top() / "dirlink");
    fs::create_symlink(elsewhere() / "target", top() / "filelink");
    fs::create_symlink(elsewhere() / "none", top() / "dangling");
    ASSERT_EQ(::mkfifo((top() / "fifo").c_str(), 0600), 0);
    {
        const plat::files::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (top() / "socket").string();
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size());
        ASSERT_EQ(::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    if (::geteuid() == 0) {
        ASSERT_EQ(::mknod((top() / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    }
    Write(top() / std::string(255, 'n'));
    Write(top() / "new\nline");
    Write(top() / std::string(255, 'd') / "\n");
    fs::create_symlink(elsewhere() / "dir", top() / std::string(255, 'd') / std::string(255, 'l'));
    Write(top() / "a" / "b" / "c" / "f");
    const auto entries = static_cast<std::size_t>(
        std::distance(fs::recursive_directory_iterator(top()), fs::recursive_directory_iterator()));

    const FolderEmptying result = Empty();
    EXPECT_EQ(result.stayed, 0u);
    EXPECT_EQ(result.removed, entries);
    EXPECT_TRUE(result.empty);
    EXPECT_TRUE(fs::is_empty(top()));
    EXPECT_TRUE(fs::exists(elsewhere() / "target"));
    EXPECT_TRUE(fs::exists(elsewhere() / "dir" / "f"));
}

// A chain far deeper than the folders that keep their descriptors goes whole,
// with no more than those descriptors open at any depth.
TEST_F(FolderEmptierTest, ADeepChainGoesWithFewDescriptorsOpen)
{
    const std::size_t depth = kOpenLevels + 3000;
    plat::sec::testing::MakeChain(top(), depth, "d");
    std::size_t atTop = 0, deepest = 0, most = 0;
    const FolderEmptying result = Empty([&](std::size_t at, const std::string&) {
        deepest = std::max(deepest, at);
        if (at == 0) atTop = OpenDescriptors();
        if (at % 100 == 0 || at == depth) most = std::max(most, OpenDescriptors());
    });
    EXPECT_EQ(deepest, depth);
    // Those open once the top is listed, and the folders on the way down.
    EXPECT_LE(most, atTop + kOpenLevels);
    EXPECT_EQ(result.removed, depth);
    EXPECT_EQ(result.stayed, 0u);
    EXPECT_TRUE(fs::is_empty(top()));
}

// The folders a walk opens grow with the folders there are, not with their
// depth squared: a chain five times as deep costs about five times the opens.
TEST_F(FolderEmptierTest, TheCostGrowsWithWhatTheFolderHolds)
{
    struct Case {
        std::size_t nameLength, shallow, deep;
    };
    for (const Case& c : {Case{1, 1000, 5000}, Case{255, 400, 2000}}) {
        SCOPED_TRACE("names of " + std::to_string(c.nameLength) + " bytes");
        const std::string name(c.nameLength, 'd');
        plat::sec::testing::MakeChain(top(), c.shallow, name);
        const FolderEmptying shallow = Empty();
        plat::sec::testing::MakeChain(top(), c.deep, name);
        const FolderEmptying deep = Empty();
        ASSERT_TRUE(shallow.empty && deep.empty);
        EXPECT_LE(deep.opened * c.shallow, 2 * c.deep * shallow.opened)
            << deep.opened << " opens for " << c.deep << " levels, " << shallow.opened << " for " << c.shallow;
    }
}

// The user's own program goes on adding and deleting names while the walk
// runs: what it adds goes in a later pass, what it deletes is nobody's
// failure, and the folder ends empty.
TEST_F(FolderEmptierTest, WhatTheUsersProgramDoesMeanwhile)
{
    struct Case {
        const char* what;
        std::vector<std::string> files;
        std::size_t depth;
        std::string folder; // listed just before the change
        std::function<void(const fs::path& top)> change;
    };
    const std::vector<Case> cases = {
        {"a name added to the top", {"a"}, 0, "", [](const fs::path& t) { Write(t / "late"); }},
        {"a name added to a folder listed", {"sub/f"}, 1, "sub", [](const fs::path& t) { Write(t / "sub" / "late"); }},
        {"a file deleted", {"a", "b"}, 0, "", [](const fs::path& t) { fs::remove(t / "b"); }},
        {"a folder deleted", {"sub/deeper/f", "x"}, 0, "", [](const fs::path& t) { fs::remove_all(t / "sub"); }},
        {"a file deleted in a folder listed", {"sub/f1", "sub/f2"}, 1, "sub",
         [](const fs::path& t) { fs::remove(t / "sub" / "f1"); }},
        {"a folder deleted once listed", {"sub/f", "x"}, 1, "sub", [](const fs::path& t) { fs::remove_all(t / "sub"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& file : c.files) Write(top() / file);
        bool changed = false;
        const FolderEmptying result = Empty(Once(c.depth, c.folder, [&] { c.change(top()); }, &changed));
        ASSERT_TRUE(changed);
        EXPECT_EQ(result.stayed, 0u);
        EXPECT_TRUE(result.empty);
        EXPECT_TRUE(fs::is_empty(top()));
    }
}

// A sub-folder the user moves out after the top is listed, before the walk
// enters it, keeps everything it holds where it went.
TEST_F(FolderEmptierTest, ASubFolderMovedOutBeforeItIsEnteredKeepsWhatItHolds)
{
    Write(top() / "sub" / "f1");
    Write(top() / "sub" / "deeper" / "f2");
    Write(top() / "other");
    bool moved = false;
    const FolderEmptying result =
        Empty(Once(0, "", [&] { fs::rename(top() / "sub", elsewhere() / "sub"); }, &moved));
    ASSERT_TRUE(moved);
    EXPECT_TRUE(fs::exists(elsewhere() / "sub" / "f1"));
    EXPECT_TRUE(fs::exists(elsewhere() / "sub" / "deeper" / "f2"));
    EXPECT_TRUE(fs::is_empty(top()));
    EXPECT_EQ(result.stayed, 0u);
}

// A folder replaced by a link to another before the walk enters it is not
// followed: the link goes, what it pointed at stays.
TEST_F(FolderEmptierTest, AFolderSwappedForALinkIsNeverFollowed)
{
    Write(top() / "sub" / "f1");
    Write(elsewhere() / "target" / "f1");
    bool swapped = false;
    Empty(Once(
        0, "",
        [&] {
            fs::rename(top() / "sub", elsewhere() / "sub");
            fs::create_directory_symlink(elsewhere() / "target", top() / "sub");
        },
        &swapped));
    ASSERT_TRUE(swapped);
    EXPECT_TRUE(fs::exists(elsewhere() / "target" / "f1"));
    EXPECT_TRUE(fs::exists(elsewhere() / "sub" / "f1"));
    EXPECT_TRUE(fs::is_empty(top()));
}

// The walk is deep enough that the folders near the top had their descriptors
// closed; one of those below them is moved out meanwhile. On the way up the
// folder above it is no longer the one listed: the walk leaves that branch
// (never touching the folder it went to) and a later pass takes what is left.
TEST_F(FolderEmptierTest, AFolderMovedOutBelowClosedDescriptorsIsLeftWhereItWent)
{
    plat::sec::testing::MakeChain(top(), kOpenLevels + 10, "c");
    Write(elsewhere() / "c" / "kept");
    bool moved = false;
    const FolderEmptying result =
        Empty(Once(2, "c", [&] { fs::rename(top() / "c" / "c", elsewhere() / "c" / "c"); }, &moved));
    ASSERT_TRUE(moved);
    EXPECT_TRUE(fs::is_directory(elsewhere() / "c" / "c"));
    EXPECT_TRUE(fs::exists(elsewhere() / "c" / "kept"));
    EXPECT_EQ(result.stayed, 0u);
    EXPECT_TRUE(result.empty);
    EXPECT_TRUE(fs::is_empty(top()));
}

// The user may lower the emptier's limit of descriptors: the walk does what
// it can and says that something stayed.
TEST_F(FolderEmptierTest, ALowLimitOfDescriptorsLeavesTheRestStayed)
{
    fs::path folder = top();
    for (int level = 0; level < 100; ++level) {
        folder /= "d";
        Write(folder / "f");
    }
    const plat::files::UniqueFd fd(::open(top().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct Case {
        int room;      // descriptors the walk may open
        bool progress; // whether it can delete anything
    };
    for (const auto [room, progress] : {Case{0, false}, Case{1, false}, Case{16, true}}) {
        SCOPED_TRACE("room for " + std::to_string(room) + " descriptors");
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lowestFree, 0);
        ::close(lowestFree);
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(lowestFree + room);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        const FolderEmptying result = plat::sec::EmptyFolderBeneath(fd.Get());
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_GT(result.stayed, 0u);
        EXPECT_FALSE(result.empty);
        EXPECT_EQ(result.removed > 0, progress);
        EXPECT_FALSE(fs::is_empty(top()));
    }
}

} // namespace
