// The power stand-in's files with something hostile in their place: each is
// refused with its code, nothing blocks, and nothing outside the state root is
// followed, written or changed in mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/power/PowerActions.h"
#include "platform/power/PowerSchemeStore.h"
#include "platform/power/PowerStatusFile.h"
#include "platform/files/testsupport/HostileFiles.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

using plat::testing::Hostile;
using plat::testing::HostileName;
using plat::testing::RefusalOf;
using plat::testing::HostileFiles;

class HostilePowerFilesTest : public ::testing::Test {
protected:
    plat::testing::TempStateRoot m_root;
    HostileFiles m_hostile;
};

TEST_F(HostilePowerFilesTest, SchemeStoreAndItsLockAreRefused)
{
    const std::string store = plat::PowerSchemeStorePath();
    for (Hostile kind : plat::testing::kEveryHostile) {
        SCOPED_TRACE(HostileName(kind));
        m_hostile.Put(store, kind, plat::kPowerSchemeStoreMaxSize);
        GUID active{};
        EXPECT_EQ(plat::PowerGetActiveScheme(&active), RefusalOf(kind));
        EXPECT_EQ(plat::GetLastError(), RefusalOf(kind));
        // A change never saves over a store it could not read.
        EXPECT_EQ(plat::PowerSetActiveScheme(&GUID_MAX_POWER_SAVINGS), RefusalOf(kind));
        EXPECT_TRUE(m_hostile.StillThere(store, kind, plat::kPowerSchemeStoreMaxSize));
        EXPECT_TRUE(m_hostile.OutsideUntouched());
    }
    std::filesystem::remove_all(store);
    for (Hostile kind : plat::testing::kHostileButSize) {
        SCOPED_TRACE(std::string("lock file: ") + HostileName(kind));
        m_hostile.Put(store + ".lock", kind);
        EXPECT_EQ(plat::PowerSetActiveScheme(&GUID_MAX_POWER_SAVINGS), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(m_hostile.OutsideUntouched());
    }
}

TEST_F(HostilePowerFilesTest, AChangeThatWouldPassTheStoreCapIsNotSaved)
{
    ASSERT_EQ(plat::PowerSetActiveScheme(&GUID_MIN_POWER_SAVINGS), ERROR_SUCCESS);
    const std::u16string huge(plat::kPowerSchemeStoreMaxSize, u'x');
    EXPECT_EQ(plat::PowerWriteDescription(&GUID_MIN_POWER_SAVINGS, nullptr, nullptr, huge), ERROR_FILE_TOO_LARGE);
    std::u16string description;
    ASSERT_EQ(plat::PowerReadDescription(&GUID_MIN_POWER_SAVINGS, nullptr, nullptr, &description), ERROR_SUCCESS);
    EXPECT_LT(description.size(), huge.size());
}

TEST_F(HostilePowerFilesTest, StatusFileIsRefused)
{
    for (Hostile kind : plat::testing::kEveryHostile) {
        SCOPED_TRACE(HostileName(kind));
        m_hostile.Put(plat::PowerStatusFilePath(), kind, plat::kPowerStatusFileMaxSize);
        std::optional<plat::PowerStatusOverride> status;
        EXPECT_EQ(plat::ReadPowerStatusFile(&status), RefusalOf(kind));
        EXPECT_FALSE(status.has_value());
        // The process keeps the status it had.
        EXPECT_EQ(plat::ApplyPowerStatusFile(), RefusalOf(kind));
        EXPECT_TRUE(m_hostile.OutsideUntouched());
    }
}

TEST_F(HostilePowerFilesTest, JournalIsRefusedToReadersAndWritersAndReadBackOnlyUnderItsCap)
{
    const std::string journal = plat::PowerJournalPath();
    for (Hostile kind : plat::testing::kEveryHostile) {
        SCOPED_TRACE(HostileName(kind));
        m_hostile.Put(journal, kind, plat::kPowerJournalMaxReadSize);
        std::vector<plat::PowerJournalEntry> entries;
        EXPECT_EQ(plat::ReadPowerJournal(&entries), RefusalOf(kind));
        EXPECT_TRUE(entries.empty());
        // Appending has no cap: a long journal still records; anything else is
        // refused, and the request fails with the code.
        const bool appends = kind == Hostile::OverCap;
        EXPECT_EQ(plat::ExitWindowsEx(EWX_SHUTDOWN, 0), appends ? TRUE_ : FALSE_);
        if (!appends) {
            EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
        }
        EXPECT_TRUE(m_hostile.OutsideUntouched());
    }
    // Cleared, it reads and records again.
    ASSERT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
    EXPECT_EQ(plat::ExitWindowsEx(EWX_SHUTDOWN, 0), TRUE_);
    std::vector<plat::PowerJournalEntry> entries;
    ASSERT_EQ(plat::ReadPowerJournal(&entries), ERROR_SUCCESS);
    EXPECT_EQ(entries.size(), 1u);
}

} // namespace
