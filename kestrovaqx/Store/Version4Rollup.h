#pragma once
// The form in which a rollup travels to a version-4 server: 52 little-endian bytes
// without padding, the totals in hours as single-precision floats. Display Unknown
// and User Unknown are not sent.
#include <array>
#include <cstdint>
#include <span>

#include "kestrovaqx/Store/RollupRecord.h"

struct Version4RollupRecord {
    static constexpr std::size_t kSize = 52;

    std::uint8_t Day = 0;    // of the month of the period start, local time
    std::uint8_t Month = 0;  // 1 to 12
    std::uint16_t Year = 0;  // four digits
    float CPUOn = 0;
    float CPUSuspend = 0;
    float CPUHibernate = 0;
    float CPUOff = 0;
    float DisplayOn = 0;
    float Reserved1 = 0; // always 0
    float DisplayOff = 0;
    float UserIdle = 0;
    float UserActive = 0;
    float CPUUnknown = 0;
    float Reserved2 = 0; // always 0
    // 1 to 24 for an hourly record (1 = the hour that begins at 00:00 local
    // time), 0 for a daily one.
    std::int32_t HourOfDay = 0;

    std::array<std::uint8_t, kSize> ToBytes() const;
    // The record of a received image of exactly kSize bytes (the caller has
    // checked the size).
    static Version4RollupRecord FromBytes(std::span<const std::uint8_t, kSize> bytes);
    friend bool operator==(const Version4RollupRecord&, const Version4RollupRecord&) = default;
};

// The record's local start date and hour and its totals in hours. A start that
// begins no local hour raises "Invalid record start point"; a daily record that
// begins no local day raises "Invalid daily rollup Hour Of Day of <hour>". A day
// that begins at 01:00 (daylight saving time starting at midnight) still carries
// hour 0.
Version4RollupRecord AsVersion4Rollup(const CRollupRecord& record, bool hourly);
