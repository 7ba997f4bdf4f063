#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "platform/base/WinError.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

constexpr DWORD kSession = 7;

// The entries of the root's "sessions" folder.
std::vector<std::string> SessionsEntries()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(plat::StatePath("sessions")))
        names.push_back(entry.path().filename().string());
    return names;
}

} // namespace

// The programs of an ending session go on writing into its folder (their
// windows, named objects) while the log-off removes it: the removal succeeds
// all the same, whether they write at its top or in a sub-folder, and leaves
// nothing behind in "sessions".
TEST(SessionFolder, GoesWhileItsProgramsStillWriteIntoIt)
{
    for (const std::string sub : {"", "/windows"}) {
        SCOPED_TRACE("writing into the folder" + sub);
        plat::testing::TempStateRoot root;
        ASSERT_EQ(plat::sec::EnsureSessionFolder(kSession, ::geteuid()), ERROR_SUCCESS);
        const std::string folder = plat::StatePath(plat::sec::SessionFolderName(kSession)) + sub;
        if (!sub.empty()) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        }
        std::atomic<bool> stop{false};
        std::atomic<unsigned> written{0};
        std::thread writer([&] {
            for (unsigned n = 0; !stop.load(); ++n) {
                const std::string file = folder + "/w" + std::to_string(n);
                const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (fd < 0) continue; // the folder has gone: tried again until told to stop
                ::close(fd);
                written.fetch_add(1);
                written.notify_all();
            }
        });
        // The removal begins while the writer writes.
        for (unsigned seen = written.load(); seen < 100; seen = written.load()) written.wait(seen);
        const DWORD removed = plat::sec::RemoveSessionFolder(kSession);
        stop = true;
        writer.join();
        EXPECT_EQ(removed, ERROR_SUCCESS);
        struct stat st{};
        EXPECT_NE(::lstat(plat::StatePath(plat::sec::SessionFolderName(kSession)).c_str(), &st), 0);
        EXPECT_EQ(SessionsEntries(), std::vector<std::string>{});
    }
}

// A folder an earlier removal moved aside and could not finish (the service
// ended meanwhile) goes with the next removal.
TEST(SessionFolder, WhatAnEarlierRemovalLeftAsideGoesWithTheNext)
{
    plat::testing::TempStateRoot root;
    ASSERT_EQ(plat::sec::EnsureSessionFolder(kSession, ::geteuid()), ERROR_SUCCESS);
    const std::string left = plat::StatePath("sessions/.gone.7.1.0");
    ASSERT_EQ(::mkdir(left.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((left + "/windows").c_str(), 0755), 0);
    ASSERT_EQ(::close(::open((left + "/windows/w1").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), 0);
    EXPECT_EQ(plat::sec::RemoveSessionFolder(kSession), ERROR_SUCCESS);
    EXPECT_EQ(SessionsEntries(), std::vector<std::string>{});
}

namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;
constexpr uid_t kOtherUser = 65533;

void MakeOwned(const fs::path& folder, uid_t owner, mode_t mode)
{
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
}

void WriteOwned(const fs::path& file, uid_t owner)
{
    std::ofstream(file) << "kept";
    ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
}

// A folder of the user's holding root's folder and file, which the user cannot
// delete, as if the user had moved it in with everything in it.
void PutHopelessFolder(const fs::path& into)
{
    MakeOwned(into / "mine", kUser, 0700);
    MakeOwned(into / "mine" / "rootdir", 0, 0755);
    WriteOwned(into / "mine" / "rootdir" / "secret", 0);
}

std::size_t CountAside()
{
    std::size_t n = 0;
    for (const std::string& name : SessionsEntries()) n += name.starts_with(".gone.") ? 1 : 0;
    return n;
}

} // namespace

// What the session's user moved into its folder with the files of root and of
// another user in it is emptied with the user's rights: those files stay (with
// the folder, kept aside), the user's own go, and the session's place is free.
TEST(SessionFolderOfAUser, RootDeletesNothingTheUserCouldNot)
{
    if (::geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
    plat::testing::TempStateRoot root;
    ASSERT_EQ(plat::sec::EnsureSessionFolder(kSession, kUser), ERROR_SUCCESS);
    const fs::path folder = plat::StatePath(plat::sec::SessionFolderName(kSession));
    PutHopelessFolder(folder);
    MakeOwned(folder / "mine2", kUser, 0700);
    MakeOwned(folder / "mine2" / "other", kOtherUser, 0755);
    WriteOwned(folder / "mine2" / "other" / "file", kOtherUser);
    MakeOwned(folder / "own", kUser, 0700);
    MakeOwned(folder / "own" / "deeper", kUser, 0700);
    WriteOwned(folder / "own" / "deeper" / "f", kUser);

    plat::sec::SessionFolderRemoval report;
    EXPECT_EQ(plat::sec::RemoveSessionFolderReporting(kSession, &report), ERROR_SUCCESS);
    EXPECT_FALSE(fs::exists(folder));
    ASSERT_FALSE(report.keptAs.empty());
    const fs::path kept = plat::StatePath(report.keptAs);
    EXPECT_TRUE(fs::exists(kept / "mine" / "rootdir" / "secret"));
    EXPECT_TRUE(fs::exists(kept / "mine2" / "other" / "file"));
    EXPECT_FALSE(fs::exists(kept / "own"));
}

// Each removal retries one leftover of earlier ones, the one tried longest
// ago: two hundred hopeless ones cost a clean log-off one try, and the next
// log-off tries another; the leftovers' files stay.
TEST(SessionFolderOfAUser, ARemovalRetriesTheLeftoverTriedLongestAgo)
{
    if (::geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
    plat::testing::TempStateRoot root;
    ASSERT_EQ(plat::sec::EnsureSessionFolder(kSession, kUser), ERROR_SUCCESS);
    std::set<std::string> before;
    for (int n = 0; n < 200; ++n) {
        const std::string name = ".gone.9.1." + std::to_string(n);
        MakeOwned(plat::StatePath("sessions/" + name), kUser, 0700);
        PutHopelessFolder(plat::StatePath("sessions/" + name));
        before.insert(name);
    }
    auto untried = [&] {
        std::size_t n = 0;
        for (const std::string& name : SessionsEntries()) n += before.contains(name) ? 1 : 0;
        return n;
    };
    plat::sec::SessionFolderRemoval first;
    EXPECT_EQ(plat::sec::RemoveSessionFolderReporting(kSession, &first), ERROR_SUCCESS);
    EXPECT_EQ(first.keptAs, "");
    EXPECT_EQ(first.leftoversTried, 1u);
    EXPECT_EQ(first.leftoversRemoved, 0u);
    EXPECT_EQ(untried(), 199u);
    plat::sec::SessionFolderRemoval second;
    EXPECT_EQ(plat::sec::RemoveSessionFolderReporting(kSession, &second), ERROR_SUCCESS);
    EXPECT_EQ(second.leftoversTried, 1u);
    EXPECT_EQ(untried(), 198u);
    EXPECT_EQ(CountAside(), 200u);
    std::size_t secrets = 0;
    for (const std::string& name : SessionsEntries())
        secrets += fs::exists(plat::StatePath("sessions/" + name + "/mine/rootdir/secret")) ? 1 : 0;
    EXPECT_EQ(secrets, 200u);
}

// Leftovers that can go now go, one a removal: of two, one is left for the next.
TEST(SessionFolder, ALeftoverGoesWithEachRemoval)
{
    plat::testing::TempStateRoot root;
    ASSERT_EQ(plat::EnsureStateFolder("sessions"), ERROR_SUCCESS);
    for (int n = 0; n < 2; ++n) {
        const std::string left = plat::StatePath("sessions/.gone.7.1." + std::to_string(n));
        ASSERT_EQ(::mkdir(left.c_str(), 0700), 0);
        ASSERT_EQ(::close(::open((left + "/w1").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), 0);
    }
    plat::sec::SessionFolderRemoval first;
    EXPECT_EQ(plat::sec::RemoveSessionFolderReporting(kSession, &first), ERROR_SUCCESS);
    EXPECT_EQ(first.leftoversRemoved, 1u);
    EXPECT_EQ(CountAside(), 1u);
    plat::sec::SessionFolderRemoval second;
    EXPECT_EQ(plat::sec::RemoveSessionFolderReporting(kSession, &second), ERROR_SUCCESS);
    EXPECT_EQ(second.leftoversRemoved, 1u);
    EXPECT_EQ(CountAside(), 0u);
}
