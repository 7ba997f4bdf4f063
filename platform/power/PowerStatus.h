#pragma once
// The power status of the machine (see README.md): which source powers it and
// how its system battery stands.
#include <optional>
#include <string>

#include "platform/base/WinTypes.h"

inline constexpr BYTE AC_LINE_OFFLINE = 0;
inline constexpr BYTE AC_LINE_ONLINE = 1;
inline constexpr BYTE AC_LINE_UNKNOWN = 255;

inline constexpr BYTE BATTERY_FLAG_HIGH = 1;
inline constexpr BYTE BATTERY_FLAG_LOW = 2;
inline constexpr BYTE BATTERY_FLAG_CRITICAL = 4;
inline constexpr BYTE BATTERY_FLAG_CHARGING = 8;
inline constexpr BYTE BATTERY_FLAG_NO_BATTERY = 128;
inline constexpr BYTE BATTERY_FLAG_UNKNOWN = 255;

inline constexpr BYTE BATTERY_PERCENTAGE_UNKNOWN = 255;
inline constexpr DWORD BATTERY_LIFE_UNKNOWN = 0xFFFFFFFFu;

struct SYSTEM_POWER_STATUS {
    BYTE ACLineStatus = AC_LINE_UNKNOWN;
    BYTE BatteryFlag = BATTERY_FLAG_UNKNOWN;
    BYTE BatteryLifePercent = BATTERY_PERCENTAGE_UNKNOWN;
    BYTE SystemStatusFlag = 0;
    DWORD BatteryLifeTime = BATTERY_LIFE_UNKNOWN;     // seconds left on battery
    DWORD BatteryFullLifeTime = BATTERY_LIFE_UNKNOWN; // seconds a full battery lasts
};

namespace plat {

// Fills the record; false with the thread's last error set when the status
// cannot be read.
bool GetSystemPowerStatus(SYSTEM_POWER_STATUS* status);

// For tests. A status (or, with a non-zero error, a failure with that Win32 code)
// that every later call returns until it is cleared with std::nullopt.
struct PowerStatusOverride {
    SYSTEM_POWER_STATUS status;
    DWORD error = 0;
};
void SetPowerStatusOverride(std::optional<PowerStatusOverride> forced);
// The folder read in place of /sys/class/power_supply ("" restores it).
void SetPowerSupplyRootForTesting(const std::string& root);

} // namespace plat
