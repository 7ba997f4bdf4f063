#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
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
