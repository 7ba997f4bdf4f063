#pragma once
// One power scheme of the profile: the values on mains power and on battery, its
// idle sleep timer, and the operating-system scheme (GUID) that represents it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "kestrovaqx/config/SchemeGuid.h"
#include "kestrovaqx/config/SleepTimerSettings.h"
#include "kestrovaqx/power/PowerSchemeValues.h"

// One scheme of the server's profile message in its full 240-byte little-endian
// layout. The profile message carries the shorter 100-byte form (id, name and the
// eight time-outs); FromWire widens it so that every value it lacks means "leave
// the setting as it is".
struct ServerSchemeRecord {
    static constexpr std::size_t kSize = 240;
    static constexpr std::size_t kShortSize = 100;

    std::array<std::uint8_t, kSize> Bytes{};

    // Takes a record of 240 or of 100 bytes; any other size raises a sanity failure.
    static ServerSchemeRecord FromWire(std::span<const std::uint8_t> bytes);
};

class CQuorlanPowerScheme {
public:
    std::int32_t Id = -1;
    CSchemeGuid Guid;               // zero until generated
    std::u16string Name;
    CPowerSchemeValues PluggedIn;   // mains power
    CPowerSchemeValues Batteries;   // battery
    CSleepTimerSettings SleepTimer;

    void Reset() { *this = CQuorlanPowerScheme{}; }
    CSleepTimerSettings GetSleepTimerSettings() const { return SleepTimer; }
    // 36 characters, lower case, no braces.
    std::u16string GetGUIDAsStr() const { return Guid.ToString(); }

    // Fills the scheme from a server record. The server numbers its enumerations
    // from 1 with 0 for "do not change"; a value outside a table raises a sanity
    // failure naming the value, and the scheme is then only partly filled.
    void SetFromServerRecord(const ServerSchemeRecord& record);

    static std::int32_t ConvertWirelessEnum(std::int32_t value);
    static std::int32_t ConvertEnabledEnum(std::int32_t value);
    static std::int32_t ConvertPowerButtonEnum(std::int32_t value);
    static std::int32_t ConvertPCILinkEnum(std::int32_t value);
    static std::int32_t ConvertSearchIndexingEnum(std::int32_t value);
    static std::int32_t ConvertMediaSharingEnum(std::int32_t value);
    static std::int32_t ConvertSleepButtonEnum(std::int32_t value);
    static std::int32_t ConvertStartMenuEnum(std::int32_t value);
};
