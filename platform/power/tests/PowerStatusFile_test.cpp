#include "platform/power/PowerStatusFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/OtherProcessTest.h"
#include "platform/base/WinError.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

class PowerStatusFileTest : public ::testing::Test {
protected:
    ~PowerStatusFileTest() override { plat::SetPowerStatusOverride(std::nullopt); }
    plat::testing::TempStateRoot m_root;
};

TEST_F(PowerStatusFileTest, AStateWrittenByOneProcessIsAppliedByAnother)
{
    plat::PowerStatusOverride onBattery;
    onBattery.status.ACLineStatus = AC_LINE_OFFLINE;
    onBattery.status.BatteryFlag = BATTERY_FLAG_LOW;
    onBattery.status.BatteryLifePercent = 20;
    onBattery.status.BatteryLifeTime = 1800;
    ASSERT_EQ(plat::WritePowerStatusFile(onBattery), ERROR_SUCCESS);

    // The other process sees it, then puts the machine back on mains and makes
    // the status unreadable.
    ASSERT_EQ(plat::testing::WaitForTestProcess(
                  plat::testing::StartTestInOtherProcess("PowerStatusOtherProcess.DISABLED_ApplyThenWriteAFailure",
                                                         "POWER_STATUS_TEST_CHILD=1"),
                  100),
              0);

    ASSERT_EQ(plat::ApplyPowerStatusFile(), ERROR_SUCCESS);
    SYSTEM_POWER_STATUS s;
    EXPECT_FALSE(plat::GetSystemPowerStatus(&s));
    EXPECT_EQ(plat::GetLastError(), ERROR_NOT_READY);

    // Removing the file hands the status back to the machine.
    ASSERT_EQ(plat::WritePowerStatusFile(std::nullopt), ERROR_SUCCESS);
    ASSERT_EQ(plat::ApplyPowerStatusFile(), ERROR_SUCCESS);
    std::optional<plat::PowerStatusOverride> read;
    ASSERT_EQ(plat::ReadPowerStatusFile(&read), ERROR_SUCCESS);
    EXPECT_FALSE(read.has_value());
}

TEST_F(PowerStatusFileTest, ADamagedFileChangesNothing)
{
    plat::PowerStatusOverride onBattery;
    onBattery.status.ACLineStatus = AC_LINE_OFFLINE;
    plat::SetPowerStatusOverride(onBattery);
    ASSERT_EQ(plat::WritePowerStatusFile(onBattery), ERROR_SUCCESS);
    for (const char* text : {"KestrovaPowerStatus\t1\nACLineStatus\t300\n", "KestrovaPowerStatus\t1\nACLineStatus\t1\n",
                             "nonsense\n", "KestrovaPowerStatus\t1\nACLineStatus\t1"}) {
        std::ofstream(plat::PowerStatusFilePath(), std::ios::trunc) << text;
        EXPECT_EQ(plat::ApplyPowerStatusFile(), ERROR_INVALID_DATA) << text;
        SYSTEM_POWER_STATUS s;
        ASSERT_TRUE(plat::GetSystemPowerStatus(&s));
        EXPECT_EQ(s.ACLineStatus, AC_LINE_OFFLINE);
    }
}

} // namespace

// Without any in-process override, the state written by another process (the
// command-line tool) is what every caller of the power status sees.
TEST_F(PowerStatusFileTest, TheFileIsReportedWithoutBeingApplied)
{
    plat::SetPowerStatusOverride(std::nullopt);
    plat::PowerStatusOverride onBattery;
    onBattery.status.ACLineStatus = AC_LINE_OFFLINE;
    onBattery.status.BatteryFlag = BATTERY_FLAG_LOW;
    onBattery.status.BatteryLifePercent = 35;
    ASSERT_EQ(plat::WritePowerStatusFile(onBattery), ERROR_SUCCESS);
    SYSTEM_POWER_STATUS s;
    ASSERT_TRUE(plat::GetSystemPowerStatus(&s));
    EXPECT_EQ(s.ACLineStatus, AC_LINE_OFFLINE);
    EXPECT_EQ(s.BatteryLifePercent, 35);

    // An in-process override (tests) still stands above the file.
    plat::PowerStatusOverride onMains;
    onMains.status.ACLineStatus = AC_LINE_ONLINE;
    plat::SetPowerStatusOverride(onMains);
    ASSERT_TRUE(plat::GetSystemPowerStatus(&s));
    EXPECT_EQ(s.ACLineStatus, AC_LINE_ONLINE);
}

// The other process of AStateWrittenByOneProcessIsAppliedByAnother, started by it only.
TEST(PowerStatusOtherProcess, DISABLED_ApplyThenWriteAFailure)
{
    if (std::getenv("POWER_STATUS_TEST_CHILD") == nullptr) GTEST_SKIP() << "started by the power-status tests only";
    SYSTEM_POWER_STATUS s;
    if (plat::ApplyPowerStatusFile() != 0 || !plat::GetSystemPowerStatus(&s)) ::_exit(1);
    if (s.ACLineStatus != AC_LINE_OFFLINE || s.BatteryLifePercent != 20 || s.BatteryLifeTime != 1800) ::_exit(2);
    plat::PowerStatusOverride failing;
    failing.error = ERROR_NOT_READY;
    ::_exit(plat::WritePowerStatusFile(failing) == 0 ? 0 : 3);
}
