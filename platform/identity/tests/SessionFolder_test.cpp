// A session's folder at its end: set aside at once out of everyone's reach,
// then emptied with its user's rights on the sweeper's own thread, each try
// bounded, what stays tried again later and later.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/base/HangGuard.h"
#include "platform/base/PlatformLog.h"
#include "platform/base/ScheduledPeriod.h"
#include "platform/base/WinError.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

namespace fs = std::filesystem;
using plat::sec::SessionFolderSweeper;

constexpr DWORD kSession = 7;
constexpr uid_t kUser = 65534;
constexpr uid_t kOtherUser = 65533;

std::vector<std::string> Entries(const std::string& relative)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(plat::StatePath(relative), ec))
        names.push_back(entry.path().filename().string());
    return names;
}

// The platform log's lines while a test runs.
class LogLines {
public:
    LogLines() { plat::SetPlatformLogSink(&Sink); }
    ~LogLines()
    {
        plat::SetPlatformLogSink(nullptr);
        std::lock_guard lock(s_mutex);
        s_lines.clear();
    }
    static std::size_t Count(const std::string& fragment)
    {
        std::lock_guard lock(s_mutex);
        std::size_t n = 0;
        for (const std::string& line : s_lines) n += line.find(fragment) != std::string::npos ? 1 : 0;
        return n;
    }
    // The first line with the fragment, once there is one ("" after the hang guard).
    static std::string Await(const std::string& fragment)
    {
        std::unique_lock lock(s_mutex);
        std::string found;
        s_cv.wait_for(lock, plat::testing::kHangGuard, [&] {
            for (const std::string& line : s_lines) {
                if (line.find(fragment) != std::string::npos) {
                    found = line;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    static std::string All()
    {
        std::lock_guard lock(s_mutex);
        std::string all;
        for (const std::string& line : s_lines) all += line + "\n";
        return all;
    }

private:
    static void Sink(plat::PlatformLogLevel, std::string_view line)
    {
        std::lock_guard lock(s_mutex);
        s_lines.emplace_back(line);
        s_cv.notify_all();
    }
    static inline std::mutex s_mutex;
    static inline std::condition_variable s_cv;
    static inline std::vector<std::string> s_lines;
};

void MakeOwned(const fs::path& folder, uid_t owner, mode_t mode, gid_t group)
{
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
}

void WriteOwned(const fs::path& file, uid_t owner)
{
    std::ofstream(file) << "kept";
    ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
}

// A folder of the user's holding a folder of root's that root's group may
// write, and root's file in it: nothing the user may delete.
void PutHopelessFolder(const fs::path& into)
{
    MakeOwned(into / "mine", kUser, 0700, kUser);
    MakeOwned(into / "mine" / "rootdir", 0, 0775, 0);
    WriteOwned(into / "mine" / "rootdir" / "secret", 0);
}

std::uint64_t Ticks(std::chrono::milliseconds period)
{
    return static_cast<std::uint64_t>(plat::ScheduledPeriod(period).count()) * 10000;
}

} // namespace

// The folder leaves its place at once, whatever it holds, into the aside
// folder that only root may pass; nothing of it is deleted yet. A link in the
// folder's place goes itself, its target stays.
TEST(SessionFolder, IsSetAsideAtOnceOutOfEveryonesReach)
{
    plat::testing::TempStateRoot root;
    ASSERT_EQ(plat::sec::EnsureSessionFolder(kSession, ::geteuid()), ERROR_SUCCESS);
    const fs::path folder = plat::StatePath(plat::sec::SessionFolderName(kSession));
    std::ofstream(folder / "window") << "w";
    std::string aside;
    ASSERT_EQ(plat::sec::RemoveSessionFolder(kSession, &aside), ERROR_SUCCESS);
    EXPECT_FALSE(fs::exists(folder));
    ASSERT_TRUE(aside.starts_with(std::string(plat::sec::kAsideFolder) + "/7.")) << aside;
    EXPECT_TRUE(fs::exists(fs::path(plat::StatePath(aside)) / "window"));
    struct stat st{};
    ASSERT_EQ(::lstat(plat::StatePath(plat::sec::kAsideFolder).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Nothing there: nothing to do.
    EXPECT_EQ(plat::sec::RemoveSessionFolder(kSession, &aside), ERROR_SUCCESS);
    EXPECT_EQ(aside, "");

    const fs::path target = fs::path(root.Path()) / "target";
    fs::create_directory(target);
    std::ofstream(target / "f") << "f";
    fs::create_directory_symlink(target, folder);
    EXPECT_EQ(plat::sec::RemoveSessionFolder(kSession, &aside), ERROR_SUCCESS);
    EXPECT_EQ(aside, "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_TRUE(fs::exists(target / "f"));
}

// The programs of an ending session go on writing into its folder (their
// windows, named objects) while the log-off removes it: from the move on, none
// of their writes lands in it, and the sweeper empties and removes it, whether
// they wrote at its top or in a sub-folder.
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
        SessionFolderSweeper sweeper;
        sweeper.Poke();
        const bool tried = sweeper.AwaitTries(1, plat::testing::kHangGuard);
        stop = true;
        writer.join();
        EXPECT_EQ(removed, ERROR_SUCCESS);
        ASSERT_TRUE(tried);
        EXPECT_EQ(sweeper.Done().removed, 1u);
        EXPECT_EQ(sweeper.Done().leftovers, 0u);
        EXPECT_EQ(Entries("sessions"), std::vector<std::string>{".gone"});
        EXPECT_EQ(Entries(plat::sec::kAsideFolder), std::vector<std::string>{});
    }
}

// What an earlier version left beside the sessions' folders is taken into the
// aside folder and goes too.
TEST(SessionFolder, WhatEarlierVersionsLeftBesideTheSessionsGoes)
{
    plat::testing::TempStateRoot root;
    ASSERT_EQ(plat::EnsureStateFolder("sessions"), ERROR_SUCCESS);
    const std::string left = plat::StatePath("sessions/.gone.7.1.0");
    ASSERT_EQ(::mkdir(left.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((left + "/windows").c_str(), 0755), 0);
    ASSERT_EQ(::close(::open((left + "/windows/w1").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), 0);
    SessionFolderSweeper sweeper;
    sweeper.Poke();
    ASSERT_TRUE(sweeper.AwaitTries(1, plat::testing::kHangGuard));
    EXPECT_EQ(sweeper.Done().removed, 1u);
    EXPECT_EQ(Entries("sessions"), std::vector<std::string>{".gone"});
    EXPECT_EQ(Entries(plat::sec::kAsideFolder), std::vector<std::string>{});
}

// What the session's user moved into its folder with the files of root and of
// another user in it is emptied with the user's rights: those files stay (with
// the folder, kept aside), the user's own go, and the log says what waits.
TEST(SessionFolderOfAUser, RootDeletesNothingTheUserCouldNot)
{
    if (::geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
    plat::testing::TempStateRoot root;
    LogLines log;
    ASSERT_EQ(plat::sec::EnsureSessionFolder(kSession, kUser), ERROR_SUCCESS);
    const fs::path folder = plat::StatePath(plat::sec::SessionFolderName(kSession));
    PutHopelessFolder(folder);
    MakeOwned(folder / "mine2", kUser, 0700, kUser);
    MakeOwned(folder / "mine2" / "other", kOtherUser, 0755, kOtherUser);
    WriteOwned(folder / "mine2" / "other" / "file", kOtherUser);
    MakeOwned(folder / "own", kUser, 0700, kUser);
    MakeOwned(folder / "own" / "deeper", kUser, 0700, kUser);
    WriteOwned(folder / "own" / "deeper" / "f", kUser);

    std::string aside;
    ASSERT_EQ(plat::sec::RemoveSessionFolder(kSession, &aside), ERROR_SUCCESS);
    SessionFolderSweeper sweeper;
    sweeper.Poke();
    ASSERT_TRUE(sweeper.AwaitTries(1, plat::testing::kHangGuard));
    const fs::path kept = plat::StatePath(aside);
    EXPECT_TRUE(fs::exists(kept / "mine" / "rootdir" / "secret"));
    EXPECT_TRUE(fs::exists(kept / "mine2" / "other" / "file"));
    EXPECT_FALSE(fs::exists(kept / "own"));
    EXPECT_EQ(sweeper.Done().leftovers, 1u);
    EXPECT_EQ(LogLines::Count("1 folder of an ended session waits in " + plat::StatePath(plat::sec::kAsideFolder)), 1u)
        << LogLines::All();
    EXPECT_EQ(LogLines::Count("with the rights of uid 65534"), 1u) << LogLines::All();
}

// A leftover whose try deleted nothing waits longer after each try: 5, 10, 20
// minutes. A folder set aside meanwhile is tried at once, and the leftover
// keeps its turn: a log-off never pays for it.
TEST(SessionFolderOfAUser, ALeftoverThatGoesNowhereIsTriedLaterAndLater)
{
    if (::geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
    plat::testing::TempStateRoot root;
    plat::ManualClock clock;
    ASSERT_EQ(plat::sec::EnsureSessionFolder(kSession, kUser), ERROR_SUCCESS);
    PutHopelessFolder(plat::StatePath(plat::sec::SessionFolderName(kSession)));
    ASSERT_EQ(plat::sec::RemoveSessionFolder(kSession), ERROR_SUCCESS);
    SessionFolderSweeper sweeper({.clock = &clock});
    sweeper.Poke();
    ASSERT_TRUE(sweeper.AwaitTries(1, plat::testing::kHangGuard));

    const std::uint64_t first = Ticks(SessionFolderSweeper::kFirstBackOff);
    std::uint64_t tries = 1;
    for (const std::uint64_t wait : {first, 2 * first, 4 * first}) {
        SCOPED_TRACE(wait);
        EXPECT_EQ(sweeper.Done().nextTry, clock.Monotonic() + wait);
        clock.Advance(wait);
        ASSERT_TRUE(sweeper.AwaitTries(++tries, plat::testing::kHangGuard));
        EXPECT_EQ(sweeper.Done().leftovers, 1u);
    }
    const std::uint64_t leftoversTurn = sweeper.Done().nextTry;
    EXPECT_EQ(leftoversTurn, clock.Monotonic() + 8 * first);

    // A clean log-off meanwhile: its folder goes at once, the leftover waits on.
    ASSERT_EQ(plat::sec::EnsureSessionFolder(kSession + 1, kUser), ERROR_SUCCESS);
    ASSERT_EQ(plat::sec::RemoveSessionFolder(kSession + 1), ERROR_SUCCESS);
    sweeper.Poke();
    ASSERT_TRUE(sweeper.AwaitTries(tries + 1, plat::testing::kHangGuard));
    EXPECT_EQ(sweeper.Done().removed, 1u);
    EXPECT_EQ(sweeper.Done().nextTry, leftoversTurn);
    EXPECT_EQ(Entries(plat::sec::kAsideFolder).size(), 1u);
}

namespace {

// A copy of the built emptier at `path` with the mode, its folders made.
void CopyEmptier(const fs::path& path, mode_t mode)
{
    fs::create_directories(path.parent_path());
    fs::copy_file(KESTROVA_BUILT_EMPTIER, path, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

} // namespace

// Root starts the emptier only from a binary nobody else could have changed,
// in folders nobody else could change: one that others may write, or that lies
// below a folder others may write, is never started, and the folder waits.
TEST(SessionFolderSweeper, StartsOnlyAnEmptierNobodyElseCouldChange)
{
    struct Case {
        const char* name;
        mode_t mode;      // of the binary
        mode_t aboveMode; // of the folder above the binary's
        bool started;
    };
    const Case cases[] = {
        {"its owner's alone", 0755, 0755, true},
        {"writable by its group", 0775, 0755, false},
        {"below a folder its group may write", 0755, 0775, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::testing::TempStateRoot root;
        LogLines log;
        const fs::path above = fs::path(root.Path()) / "bin";
        const fs::path binary = above / "kept" / "kplat-emptyfolder";
        ASSERT_NO_FATAL_FAILURE(CopyEmptier(binary, c.mode));
        ASSERT_EQ(::chmod((above / "kept").c_str(), 0755), 0);
        ASSERT_EQ(::chmod(above.c_str(), c.aboveMode), 0);
        ASSERT_EQ(plat::sec::EnsureSessionFolder(kSession, ::geteuid()), ERROR_SUCCESS);
        std::ofstream(plat::StatePath(plat::sec::SessionFolderName(kSession)) + "/w") << "w";
        ASSERT_EQ(plat::sec::RemoveSessionFolder(kSession), ERROR_SUCCESS);
        SessionFolderSweeper sweeper({.emptier = binary.string()});
        sweeper.Poke();
        ASSERT_TRUE(sweeper.AwaitTries(1, plat::testing::kHangGuard));
        EXPECT_EQ(sweeper.Done().removed, c.started ? 1u : 0u);
        EXPECT_EQ(LogLines::Count("Will not start " + binary.string()), c.started ? 0u : 1u) << LogLines::All();
        EXPECT_EQ(Entries(plat::sec::kAsideFolder).size(), c.started ? 0u : 1u);
    }
}

// An emptier that does not end (the user stopped it) is killed at its time
// and the folder waits for a later try; one under way when the sweeper stops
// is killed as well. Neither is left behind.
TEST(SessionFolderSweeper, AnEmptierThatDoesNotEndIsKilled)
{
    for (const bool atStop : {false, true}) {
        SCOPED_TRACE(atStop ? "at the sweeper's stop" : "at its time");
        plat::testing::TempStateRoot root;
        LogLines log;
        ASSERT_EQ(plat::sec::EnsureSessionFolder(kSession, ::geteuid()), ERROR_SUCCESS);
        std::ofstream(plat::StatePath(plat::sec::SessionFolderName(kSession)) + "/w") << "w";
        ASSERT_EQ(plat::sec::RemoveSessionFolder(kSession), ERROR_SUCCESS);
        auto sweeper = std::make_unique<SessionFolderSweeper>(SessionFolderSweeper::Options{
            .emptier = KESTROVA_STUCK_EMPTIER,
            .emptyingBound = atStop ? plat::testing::kHangGuard * 2 : std::chrono::milliseconds(200)});
        sweeper->Poke();
        const std::string started = LogLines::Await("(process ");
        ASSERT_FALSE(started.empty()) << LogLines::All();
        const pid_t pid = std::stoi(started.substr(started.rfind("(process ") + 9));
        if (atStop) {
            sweeper->Stop();
        } else {
            ASSERT_TRUE(sweeper->AwaitTries(1, plat::testing::kHangGuard));
            EXPECT_EQ(sweeper->Done().leftovers, 1u);
            EXPECT_EQ(LogLines::Count("was ended after 200 ms"), 1u) << LogLines::All();
        }
        // Killed and reaped: no such process any more.
        EXPECT_NE(::kill(pid, 0), 0);
        EXPECT_EQ(Entries(plat::sec::kAsideFolder).size(), 1u);
        sweeper.reset();
    }
}
