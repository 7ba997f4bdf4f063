#pragma once
// The fixed binary records in which user activity and exceptions travel to a
// version-4 server. Times are the local clock time written as if it were UTC, in
// 100-ns ticks since 1601. The byte images are little-endian, without padding.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "kestrovaqx/Store/ExceptionRecord.h"
#include "platform/base/WinTypes.h"

struct Version4UserRecord {
    static constexpr std::size_t kSize = 20;

    FILETIME Start = 0;
    FILETIME End = 0;
    std::int32_t UserState = 3; // 0 active, 1 idle, 3 unknown

    // The state travels as one byte and three zero bytes: the int32 of a state of
    // 0 to 3 writes exactly that, and the reader takes the byte alone.
    std::array<std::uint8_t, kSize> ToBytes() const;
    static Version4UserRecord FromBytes(std::span<const std::uint8_t, kSize> bytes);
    friend bool operator==(const Version4UserRecord&, const Version4UserRecord&) = default;
};

struct Version4ExceptionRecord {
    static constexpr std::size_t kSize = 396;
    static constexpr std::size_t kDescriptionUnits = 128; // the last unit is always the terminator
    static constexpr std::size_t kUserUnits = 64;

    FILETIME Time = 0;
    std::u16string Description; // at most 127 units
    std::u16string User;        // at most 63 units
    std::int32_t Code = 0;

    std::array<std::uint8_t, kSize> ToBytes() const;
    // Each text up to its first NUL, and at most one unit short of its array.
    static Version4ExceptionRecord FromBytes(std::span<const std::uint8_t, kSize> bytes);
    friend bool operator==(const Version4ExceptionRecord&, const Version4ExceptionRecord&) = default;
};

// Unknown 3, UserActive 0, UserIdle 1; any other state raises "Invalid version 4
// user state.".
std::int32_t AsVersion4UserState(std::int32_t state);
// Seconds since 1970 UTC to the local clock time as a FILETIME; raises "Call to
// localtime_s failed." for a time the C library cannot convert.
FILETIME UTCToVersion4TimeStamp(std::int64_t seconds);
// The record's local time, its texts cut to 127 and 63 units, and its code.
Version4ExceptionRecord AsVersion4Exception(const CExceptionRecord& record);
