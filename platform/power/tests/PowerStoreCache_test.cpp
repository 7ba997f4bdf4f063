// The parsed power-scheme store kept between calls: an unchanged file is neither
// read nor parsed again, and any change of the file, by this process, another
// one or a hand edit that keeps its size and mtime, is seen at the next call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/base/Clock.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/base/WinError.h"
#include "platform/power/PowerSchemeStore.h"
#include "platform/power/PowerStoreCache.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

namespace fs = std::filesystem;
using plat::power::StoreCache;

const GUID& kScheme = GUID_TYPICAL_POWER_SAVINGS;
constexpr DWORD kKept = 123456;  // the value the store holds when the test begins
constexpr DWORD kOther = 654321; // what another writer makes of it: as many digits

class PowerStoreCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat::SetClock(&m_clock);
        ASSERT_EQ(plat::PowerWriteACValueIndex(&kScheme, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, kKept),
                  ERROR_SUCCESS);
    }
    ~PowerStoreCacheTest() override { plat::SetClock(nullptr); }

    static DWORD Standby(DWORD* result = nullptr)
    {
        DWORD v = 0;
        const DWORD rc = plat::PowerReadACValueIndex(&kScheme, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, &v);
        if (result) *result = rc;
        return rc == ERROR_SUCCESS ? v : 0xDEADu;
    }
    static std::string Path() { return plat::PowerSchemeStorePath(); }
    static struct stat Stat()
    {
        struct stat st {};
        EXPECT_EQ(::lstat(Path().c_str(), &st), 0);
        return st;
    }
    static std::string Text()
    {
        std::ifstream in(Path());
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // The store's text with the kept value made the other one: the same size.
    static std::string Changed()
    {
        std::string text = Text();
        const std::string from = "\t" + std::to_string(kKept) + "\t";
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << text;
        if (at != std::string::npos) text.replace(at, from.size(), "\t" + std::to_string(kOther) + "\t");
        return text;
    }
    // The process clock `offset` after the file's last change (its ctime, which
    // follows the mtime and which no writer can set back).
    void ClockAfterChange(std::int64_t offset)
    {
        const struct stat st = Stat();
        const auto changed = static_cast<std::int64_t>(plat::FileTimeFromUnixSeconds(st.st_ctim.tv_sec)) +
                             st.st_ctim.tv_nsec / 100;
        m_clock.SetNow(static_cast<FILETIME>(changed + offset));
    }
    void Settle() { ClockAfterChange(static_cast<std::int64_t>(StoreCache::kUnsettled)); }

    plat::testing::TempStateRoot m_root;
    plat::ManualClock m_clock;
};

TEST_F(PowerStoreCacheTest, AnUnchangedStoreIsNeitherReadNorParsedAgain)
{
    Settle();
    const plat::PowerSchemeStoreCounts before = plat::PowerSchemeStoreCountsForTesting();
    // The first read after this process's own write checks the file's bytes
    // against what it wrote; after that, each call costs an lstat.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Standby(), kKept);
    GUID active{};
    EXPECT_EQ(plat::PowerGetActiveScheme(&active), ERROR_SUCCESS);
    const plat::PowerSchemeStoreCounts after = plat::PowerSchemeStoreCountsForTesting();
    EXPECT_EQ(after.reads, before.reads + 1);
    EXPECT_EQ(after.parses, before.parses);

    // A change that writes nothing keeps the store as it was read.
    ASSERT_EQ(plat::PowerWriteACValueIndex(&kScheme, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, kKept),
              ERROR_SUCCESS);
    EXPECT_EQ(Standby(), kKept);
    EXPECT_EQ(plat::PowerSchemeStoreCountsForTesting().reads, after.reads);
    EXPECT_EQ(plat::PowerSchemeStoreCountsForTesting().parses, after.parses);
}

// Whatever the writer keeps of the file (its size, its mtime, its inode), the
// next call sees the change and parses the file again.
TEST_F(PowerStoreCacheTest, AChangeByAnotherWriterIsSeenAtTheNextCall)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& text, const struct stat& before)> write;
    };
    const auto keepMtime = [](const struct stat& before) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, Path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    const Case cases[] = {
        {"another process through the store",
         [](const std::string&, const struct stat&) {
             EXPECT_EQ(plat::testing::WaitForTestProcess(
                           plat::testing::StartTestInOtherProcess("PowerStoreCacheOtherProcess.DISABLED_Write",
                                                                  "POWER_CACHE_TEST_VALUE=" + std::to_string(kOther)),
                           100),
                       0);
         }},
        {"a new file renamed over it, of the same size and mtime",
         [&](const std::string& text, const struct stat& before) {
             std::ofstream(Path() + ".new", std::ios::trunc) << text;
             ASSERT_EQ(::rename((Path() + ".new").c_str(), Path().c_str()), 0);
             keepMtime(before);
         }},
        {"an edit in place of the same size, its mtime set back",
         [&](const std::string& text, const struct stat& before) {
             std::ofstream(Path(), std::ios::in | std::ios::out) << text;
             keepMtime(before);
             ASSERT_EQ(Stat().st_ino, before.st_ino);
             ASSERT_EQ(Stat().st_size, before.st_size);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(plat::PowerWriteACValueIndex(&kScheme, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, kKept),
                  ERROR_SUCCESS);
        Settle();
        ASSERT_EQ(Standby(), kKept);
        const plat::PowerSchemeStoreCounts kept = plat::PowerSchemeStoreCountsForTesting();
        ASSERT_EQ(Standby(), kKept);
        ASSERT_EQ(plat::PowerSchemeStoreCountsForTesting().reads, kept.reads) << "not kept";

        const struct stat before = Stat();
        c.write(Changed(), before);
        const struct stat now = Stat();
        EXPECT_EQ(now.st_size, before.st_size);
        EXPECT_EQ(Standby(), kOther);
        EXPECT_EQ(plat::PowerSchemeStoreCountsForTesting().parses, kept.parses + 1);
    }
}

// A file changed within the tick of the file system's clock could change again
// in that tick and keep every time it shows: until its last change lies further
// back than that, each call compares its bytes (parsing only what differs).
TEST_F(PowerStoreCacheTest, AStoreChangedJustNowIsCheckedAtEachCallUntilItSettles)
{
    ClockAfterChange(static_cast<std::int64_t>(StoreCache::kUnsettled) - 1);
    const plat::PowerSchemeStoreCounts before = plat::PowerSchemeStoreCountsForTesting();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Standby(), kKept);
    EXPECT_EQ(plat::PowerSchemeStoreCountsForTesting().reads, before.reads + 3);
    EXPECT_EQ(plat::PowerSchemeStoreCountsForTesting().parses, before.parses);

    // Settled: one check more, then none.
    Settle();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Standby(), kKept);
    EXPECT_EQ(plat::PowerSchemeStoreCountsForTesting().reads, before.reads + 4);
    EXPECT_EQ(plat::PowerSchemeStoreCountsForTesting().parses, before.parses);
}

// The kept store never stands in for a file the checked open refuses.
TEST_F(PowerStoreCacheTest, ALinkInTheStoresPlaceIsRefusedThoughItsTargetIsTheSame)
{
    Settle();
    ASSERT_EQ(Standby(), kKept);
    const std::string target = m_root.Path() + "/elsewhere.txt";
    fs::copy_file(Path(), target);
    fs::remove(Path());
    fs::create_symlink(target, Path());
    DWORD rc = 0;
    Standby(&rc);
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

} // namespace

// The other process of the tests above, started by them only: writes the value.
TEST(PowerStoreCacheOtherProcess, DISABLED_Write)
{
    const char* value = std::getenv("POWER_CACHE_TEST_VALUE");
    if (value == nullptr) GTEST_SKIP() << "started by the power-store cache tests only";
    const DWORD v = static_cast<DWORD>(std::stoul(value));
    ::_exit(plat::PowerWriteACValueIndex(&kScheme, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, v) == ERROR_SUCCESS ? 0
                                                                                                                : 1);
}
