#include "platform/tool/PowerCommand.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/WinError.h"
#include "platform/power/PowerActions.h"
#include "platform/power/PowerSchemeStore.h"
#include "platform/power/PowerStatusFile.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/tool/tests/CommandResult.h"

namespace {

using tooltest::Result;

Result Power(std::vector<std::string> args)
{
    std::ostringstream out, err;
    const int status = plat::tool::RunPowerCommand(args, out, err);
    return {status, out.str(), err.str()};
}

class PowerCommandTest : public ::testing::Test {
protected:
    ~PowerCommandTest() override { plat::SetPowerStatusOverride(std::nullopt); }
    plat::testing::TempStateRoot m_root;
};

TEST_F(PowerCommandTest, ShowsAndChangesTheSchemes)
{
    const std::string saver = "a1841308-3541-4fab-bc81-f71556f20b4a";
    Result list = Power({"list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced) *"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(saver + "  (Power saver)\n"), std::string::npos) << list.out;

    ASSERT_EQ(Power({"setactive", "{A1841308-3541-4FAB-BC81-F71556F20B4A}"}).status, 0);
    GUID active;
    ASSERT_EQ(plat::PowerGetActiveScheme(&active), ERROR_SUCCESS);
    EXPECT_EQ(active, GUID_MAX_POWER_SAVINGS);

    Result set = Power({"setdcvalueindex", saver, "238c9fa8-0aad-41ed-83f4-97be242c8f20",
                        "29f6c1db-86da-48c5-9fdb-f2b67b1f44da", "0x4b0"});
    ASSERT_EQ(set.status, 0) << set.err;
    DWORD v = 0;
    ASSERT_EQ(plat::PowerReadDCValueIndex(&GUID_MAX_POWER_SAVINGS, &GUID_SLEEP_SUBGROUP, &GUID_STANDBY_TIMEOUT, &v),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 1200u);

    Result query = Power({"query"});
    ASSERT_EQ(query.status, 0) << query.err;
    EXPECT_NE(query.out.find("Power Setting GUID: 29f6c1db-86da-48c5-9fdb-f2b67b1f44da  (Sleep after)\n"
                             "      Minimum Possible Setting: 0x00000000\n"),
              std::string::npos)
        << query.out;
    EXPECT_NE(query.out.find("Current DC Power Setting Index: 0x000004b0"), std::string::npos);
    EXPECT_NE(query.out.find("Possible Setting Index: 3  (Shut down)"), std::string::npos);

    Result denied = Power({"delete", saver});
    EXPECT_EQ(denied.status, 1);
    EXPECT_NE(denied.err.find("(5)"), std::string::npos) << denied.err;
    EXPECT_EQ(Power({"delete", "99999999-9999-4999-8999-999999999999"}).status, 1);
    EXPECT_EQ(Power({"delete", "not-a-guid"}).status, 2);
    EXPECT_EQ(Power({"setacvalueindex", saver, saver, saver}).status, 2);
    EXPECT_EQ(Power({"frobnicate"}).status, 2);
}

TEST_F(PowerCommandTest, SetsTheSimulatedAcAndBatteryStateForEveryProcess)
{
    ASSERT_EQ(Power({"battery", "20"}).status, 0);
    ASSERT_EQ(Power({"ac", "offline"}).status, 0);
    std::optional<plat::PowerStatusOverride> state;
    ASSERT_EQ(plat::ReadPowerStatusFile(&state), ERROR_SUCCESS);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->status.ACLineStatus, AC_LINE_OFFLINE);
    EXPECT_EQ(state->status.BatteryLifePercent, 20);
    EXPECT_EQ(state->status.BatteryFlag, BATTERY_FLAG_LOW);

    Result status = Power({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("AC line: offline (on battery) (0)"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Battery percent: 20"), std::string::npos) << status.out;

    ASSERT_EQ(Power({"ac", "online"}).status, 0);
    ASSERT_EQ(plat::ReadPowerStatusFile(&state), ERROR_SUCCESS);
    EXPECT_EQ(state->status.BatteryFlag, BATTERY_FLAG_LOW | BATTERY_FLAG_CHARGING);

    EXPECT_EQ(Power({"ac", "sideways"}).status, 2);
    EXPECT_EQ(Power({"battery", "101"}).status, 2);
    ASSERT_EQ(Power({"status", "clear"}).status, 0);
    ASSERT_EQ(plat::ReadPowerStatusFile(&state), ERROR_SUCCESS);
    EXPECT_FALSE(state.has_value());
}

TEST_F(PowerCommandTest, ShowsTheJournal)
{
    ASSERT_EQ(plat::ExitWindowsEx(EWX_REBOOT, 0), TRUE_);
    Result journal = Power({"journal"});
    ASSERT_EQ(journal.status, 0) << journal.err;
    EXPECT_NE(journal.out.find("  Reboot  flags=2 reason=0\n"), std::string::npos) << journal.out;
    ASSERT_EQ(Power({"journal", "clear"}).status, 0);
    EXPECT_EQ(Power({"journal"}).out, "");
}

} // namespace
