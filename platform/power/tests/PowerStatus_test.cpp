#include "platform/power/PowerStatus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/base/WinError.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

using Attributes = std::map<std::string, std::string>;

// A fake /sys/class/power_supply under a temporary folder, used for the life of
// the object.
class FakeSupplies {
public:
    FakeSupplies() { plat::SetPowerSupplyRootForTesting(Root()); }
    ~FakeSupplies() { plat::SetPowerSupplyRootForTesting(""); }
    std::string Root() const { return m_temp.Path() + "/power_supply"; }
    void Add(const std::string& name, const Attributes& attributes)
    {
        std::filesystem::create_directories(Root() + "/" + name);
        for (const auto& [file, value] : attributes) std::ofstream(Root() + "/" + name + "/" + file) << value << "\n";
    }

private:
    plat::testing::TempStateRoot m_temp;
};

struct TreeCase {
    const char* name;
    std::vector<std::pair<std::string, Attributes>> supplies;
    BYTE ac, flag, percent;
    DWORD life, fullLife;
};

} // namespace

TEST(PowerStatus, ReadsTheSupplyTree)
{
    const Attributes mainsOn = {{"type", "Mains"}, {"online", "1"}};
    const Attributes mainsOff = {{"type", "Mains"}, {"online", "0"}};
    const std::vector<TreeCase> cases = {
        {"no supplies: a desktop", {}, AC_LINE_ONLINE, BATTERY_FLAG_NO_BATTERY, 255, BATTERY_LIFE_UNKNOWN,
         BATTERY_LIFE_UNKNOWN},
        {"mains only", {{"AC", mainsOn}}, AC_LINE_ONLINE, BATTERY_FLAG_NO_BATTERY, 255, BATTERY_LIFE_UNKNOWN,
         BATTERY_LIFE_UNKNOWN},
        {"charging laptop",
         {{"AC", mainsOn}, {"BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "50"}}}},
         AC_LINE_ONLINE, BATTERY_FLAG_CHARGING, 50, BATTERY_LIFE_UNKNOWN, BATTERY_LIFE_UNKNOWN},
        {"charged laptop",
         {{"AC", mainsOn}, {"BAT0", {{"type", "Battery"}, {"status", "Full"}, {"capacity", "100"}}}},
         AC_LINE_ONLINE, BATTERY_FLAG_HIGH, 100, BATTERY_LIFE_UNKNOWN, BATTERY_LIFE_UNKNOWN},
        {"on battery with energy figures",
         {{"AC", mainsOff},
          {"BAT0",
           {{"type", "Battery"},
            {"status", "Discharging"},
            {"energy_now", "20000000"},
            {"energy_full", "40000000"},
            {"power_now", "10000000"}}}},
         AC_LINE_OFFLINE, 0, 50, 7200, 14400},
        {"low battery by charge figures, no mains supply",
         {{"BAT1",
           {{"type", "Battery"},
            {"status", "Discharging"},
            {"charge_now", "1000"},
            {"charge_full", "10000"},
            {"current_now", "2000"}}}},
         AC_LINE_OFFLINE, BATTERY_FLAG_LOW, 10, 1800, 18000},
        {"critical battery", {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "3"}}}},
         AC_LINE_OFFLINE, BATTERY_FLAG_CRITICAL, 3, BATTERY_LIFE_UNKNOWN, BATTERY_LIFE_UNKNOWN},
        {"a mouse battery is no system battery",
         {{"AC", mainsOn}, {"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "40"}}}},
         AC_LINE_ONLINE, BATTERY_FLAG_NO_BATTERY, 255, BATTERY_LIFE_UNKNOWN, BATTERY_LIFE_UNKNOWN},
        {"battery without figures or mains", {{"BAT0", {{"type", "Battery"}, {"status", "Unknown"}}}},
         AC_LINE_UNKNOWN, BATTERY_FLAG_UNKNOWN, 255, BATTERY_LIFE_UNKNOWN, BATTERY_LIFE_UNKNOWN},
        {"USB-C supply online, absent battery skipped",
         {{"ucsi-source-psy-1", {{"type", "USB"}, {"online", "1"}}},
          {"BAT0", {{"type", "Battery"}, {"present", "0"}, {"capacity", "10"}}}},
         AC_LINE_ONLINE, BATTERY_FLAG_NO_BATTERY, 255, BATTERY_LIFE_UNKNOWN, BATTERY_LIFE_UNKNOWN},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSupplies tree;
        std::filesystem::create_directories(tree.Root());
        for (const auto& [name, attributes] : c.supplies) tree.Add(name, attributes);
        SYSTEM_POWER_STATUS status;
        ASSERT_TRUE(plat::GetSystemPowerStatus(&status));
        EXPECT_EQ(status.ACLineStatus, c.ac);
        EXPECT_EQ(status.BatteryFlag, c.flag);
        EXPECT_EQ(status.BatteryLifePercent, c.percent);
        EXPECT_EQ(status.BatteryLifeTime, c.life);
        EXPECT_EQ(status.BatteryFullLifeTime, c.fullLife);
    }
}

TEST(PowerStatus, MissingTreeReadsAsDesktopAndUnreadableTreeFails)
{
    FakeSupplies tree; // its root folder does not exist
    SYSTEM_POWER_STATUS status;
    ASSERT_TRUE(plat::GetSystemPowerStatus(&status));
    EXPECT_EQ(status.ACLineStatus, AC_LINE_ONLINE);
    EXPECT_EQ(status.BatteryFlag, BATTERY_FLAG_NO_BATTERY);

    // A folder that cannot be opened (a symbolic link to itself, which stops root
    // as well) fails with the code of the error.
    ASSERT_EQ(::symlink(tree.Root().c_str(), tree.Root().c_str()), 0);
    plat::SetLastError(0);
    EXPECT_FALSE(plat::GetSystemPowerStatus(&status));
    EXPECT_EQ(plat::GetLastError(), plat::Win32FromErrno(ELOOP));
    EXPECT_NE(plat::GetLastError(), 0u);
}

TEST(PowerStatus, OverrideSetsStatusOrFailure)
{
    SYSTEM_POWER_STATUS forced;
    forced.ACLineStatus = AC_LINE_OFFLINE;
    forced.BatteryFlag = BATTERY_FLAG_LOW;
    forced.BatteryLifePercent = 20;
    plat::SetPowerStatusOverride(plat::PowerStatusOverride{forced, 0});
    SYSTEM_POWER_STATUS status;
    ASSERT_TRUE(plat::GetSystemPowerStatus(&status));
    EXPECT_EQ(status.ACLineStatus, AC_LINE_OFFLINE);
    EXPECT_EQ(status.BatteryLifePercent, 20);

    plat::SetPowerStatusOverride(plat::PowerStatusOverride{forced, ERROR_NOT_READY});
    EXPECT_FALSE(plat::GetSystemPowerStatus(&status));
    EXPECT_EQ(plat::GetLastError(), ERROR_NOT_READY);

    plat::SetPowerStatusOverride(std::nullopt);
    EXPECT_FALSE(plat::GetSystemPowerStatus(nullptr));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
}
