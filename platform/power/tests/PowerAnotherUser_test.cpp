// A session's program (uid 65534 here, through RunAsUid) cannot write the power
// journal: power actions fail as Windows fails them for a caller without the
// privilege, and nothing is journaled.
#include <gtest/gtest.h>

#include <vector>

#include "platform/base/OtherProcessTest.h"
#include "platform/base/WinError.h"
#include "platform/power/PowerActions.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

TEST(PowerAsNobody, DISABLED_ActsOnNothing)
{
    EXPECT_EQ(plat::SetSuspendState(FALSE_, FALSE_, FALSE_), FALSE_);
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::ExitWindowsEx(1, 0), FALSE_);
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
    // Answered as on Windows, recorded nowhere.
    EXPECT_EQ(plat::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED), ES_CONTINUOUS);
    EXPECT_EQ(plat::SetThreadExecutionState(ES_CONTINUOUS), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
}

TEST(PowerAnotherUser, ActsOnNothingAndJournalsNothing)
{
    plat::testing::TempStateRoot root;
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(plat::ExitWindowsEx(1, 0), TRUE_);
    std::vector<plat::PowerJournalEntry> before;
    ASSERT_EQ(plat::ReadPowerJournal(&before), ERROR_SUCCESS);
    ASSERT_EQ(before.size(), 1u);

    EXPECT_EQ(plat::testing::RunAsUid(65534, "PowerAsNobody.DISABLED_ActsOnNothing"), 0);

    std::vector<plat::PowerJournalEntry> after;
    ASSERT_EQ(plat::ReadPowerJournal(&after), ERROR_SUCCESS);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].action, before[0].action);
}

} // namespace
