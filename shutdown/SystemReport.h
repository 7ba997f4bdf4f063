#pragma once
// The report QXExit shows when started without arguments: the Windows version,
// memory, clock, up time, the power actions the machine allows, the battery, the
// network identity and adapters, and the versions of components the product
// depends on. Every source is optional: one that is missing or fails leaves its
// piece out, or shows its fallback.
#include <cstdint>
#include <string>

#include "platform/base/Clock.h"
#include "platform/base/WinTypes.h"
#include "platform/osversion/OsVersion.h"

struct SYSTEM_POWER_STATUS;

std::string SystemReportText(const plat::IClock& clock);

// The pieces, for their own tests.
std::string PlatformText(const OSVERSIONINFOEX& version);
// "MM/DD/YYYY hh:mm:ss [-]hh:mm[ zone]": the local time at `unixSeconds` with the
// time-zone bias (UTC minus local time, in minutes).
std::string DateText(std::int64_t unixSeconds);
// The boot time in local time and the days, hours, minutes and seconds since;
// empty for a boot time of 0.
std::string UpTimeText(std::int64_t bootUnixSeconds, std::int64_t nowUnixSeconds);
// Empty without a system battery, or when its state is unknown.
std::string BatteryText(const SYSTEM_POWER_STATUS& status);
