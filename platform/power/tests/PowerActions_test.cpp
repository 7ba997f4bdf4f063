#include "platform/power/PowerActions.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/Clock.h"
#include "platform/base/WinError.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

class PowerActionsTest : public ::testing::Test {
protected:
    PowerActionsTest() { plat::SetClock(&m_clock); }
    ~PowerActionsTest() override
    {
        plat::SetClock(nullptr);
        for (const char* f : {"ExitWindowsEx", "SetSuspendState", "SetThreadExecutionState"})
            plat::SetPowerActionFailure(f, 0);
    }
    static std::vector<plat::PowerJournalEntry> Journal()
    {
        std::vector<plat::PowerJournalEntry> entries;
        EXPECT_EQ(plat::ReadPowerJournal(&entries), ERROR_SUCCESS);
        return entries;
    }

    plat::testing::TempStateRoot m_root;
    plat::ManualClock m_clock;
};

TEST_F(PowerActionsTest, EveryRequestIsRecordedNotPerformed)
{
    struct Case {
        UINT flags;
        const char* action;
    } cases[] = {{9, "PowerOff"}, {13, "PowerOff"}, {2, "Reboot"}, {6, "Reboot"}, {1, "Shutdown"}, {0, "LogOff"}};
    for (const auto& c : cases) EXPECT_EQ(plat::ExitWindowsEx(c.flags, 0), TRUE_);
    m_clock.AdvanceSeconds(5);
    EXPECT_EQ(plat::SetSuspendState(TRUE_, FALSE_, FALSE_), TRUE_);
    EXPECT_EQ(plat::SetSuspendState(FALSE_, FALSE_, FALSE_), TRUE_);
    ASSERT_EQ(plat::RecordPowerAction(plat::power_action::kWakeTimer, "due\tat\n07:00"), ERROR_SUCCESS);

    const auto journal = Journal();
    ASSERT_EQ(journal.size(), std::size(cases) + 3);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(journal[i].action, cases[i].action);
        EXPECT_EQ(journal[i].detail, "flags=" + std::to_string(cases[i].flags) + " reason=0");
        EXPECT_EQ(journal[i].time, plat::FileTimeFromUnixSeconds(1767225600));
    }
    EXPECT_EQ(journal[6].action, "Hibernate");
    EXPECT_EQ(journal[6].time, plat::FileTimeFromUnixSeconds(1767225605));
    EXPECT_EQ(journal[7].action, "Suspend");
    EXPECT_EQ(journal[8].detail, "due at 07:00");

    ASSERT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
    EXPECT_TRUE(Journal().empty());
}

TEST_F(PowerActionsTest, ExecutionStateIsPerThreadAndJournalled)
{
    EXPECT_EQ(plat::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED), ES_CONTINUOUS);
    EXPECT_EQ(plat::SetThreadExecutionState(ES_SYSTEM_REQUIRED), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    std::thread([] { EXPECT_EQ(plat::SetThreadExecutionState(ES_SYSTEM_REQUIRED), ES_CONTINUOUS); }).join();
    EXPECT_EQ(plat::SetThreadExecutionState(ES_CONTINUOUS), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    const auto journal = Journal();
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[0].action, "ExecutionState");
    EXPECT_EQ(journal[0].detail, "0x80000001");
    EXPECT_EQ(journal[1].detail, "0x00000001");
}

TEST_F(PowerActionsTest, AnInjectedFailureIsReportedAndNothingIsRecorded)
{
    plat::SetPowerActionFailure("ExitWindowsEx", ERROR_PRIVILEGE_NOT_HELD);
    plat::SetPowerActionFailure("SetSuspendState", ERROR_NOT_SUPPORTED);
    plat::SetPowerActionFailure("SetThreadExecutionState", ERROR_ACCESS_DENIED);
    EXPECT_EQ(plat::ExitWindowsEx(EWX_SHUTDOWN | EWX_POWEROFF, 0), FALSE_);
    EXPECT_EQ(plat::GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_EQ(plat::SetSuspendState(TRUE_, FALSE_, FALSE_), FALSE_);
    EXPECT_EQ(plat::GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(plat::SetThreadExecutionState(ES_SYSTEM_REQUIRED), 0u);
    EXPECT_TRUE(Journal().empty());
}

} // namespace
