#pragma once
// One scheduled task of the power profile: switch to a scheme, or perform a power
// action. Its fixed 1104-byte little-endian record is what the server's profile
// message carries for each task.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/base/WinTypes.h"

class CByteReader;
class CByteWriter;

struct ProfileTaskSettings {
    static constexpr std::size_t kRecordSize = 1104;
    static constexpr std::size_t kMessageUnits = 512; // with the terminating NUL

    enum : std::int32_t { SetScheme = 0, SetPowerState = 1 };
    enum : std::int32_t { WakeForChange = 0, DoNotWakeForChange = 2 };
    enum : std::uint8_t { Monday = 1, Tuesday = 2, Wednesday = 4, Thursday = 8, Friday = 16, Saturday = 32, Sunday = 64 };
    // The power action of a SetPowerState task. The field keeps whatever number the
    // server sent, so it stays an int32; PowerTargets.h converts it.
    enum ProfilePowerState : std::int32_t { Shutdown = 0, Suspend = 1, Hibernate = 2, Adaptive = 3, Reboot = 4 };

    std::int32_t Kind = SetScheme;
    std::int32_t WakeClientForChange = WakeForChange;
    FILETIME TimeOfDay = 0; // only the time of day counts
    std::uint8_t DaysOfWeek = 0;
    std::int32_t UseCustomSchemeIfAllowed = 0; // SetScheme
    std::int32_t SchemeId = 0;                 // SetScheme
    std::int32_t AllowUserSkip = 0;            // SetPowerState
    std::int32_t AllowUserDelay = 0;
    std::int32_t CloseAllApps = 0;
    std::int32_t MaxDelayHours = 0;
    std::int32_t MessageDisplayMinutes = 0;
    std::int32_t PowerState = Shutdown; // ProfilePowerState
    std::u16string Message;      // at most 511 units

    friend bool operator==(const ProfileTaskSettings&, const ProfileTaskSettings&) = default;

    // Reserved bytes are skipped when reading and written as zeros.
    static ProfileTaskSettings Read(CByteReader& reader);
    void Write(CByteWriter& writer) const;
    static ProfileTaskSettings FromBytes(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> ToBytes() const;
};
