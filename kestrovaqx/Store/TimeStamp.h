#pragma once
// The time of every event, exception and commit point: seconds since 1970 in UTC
// and the local UTC offset the time was taken with.
#include <climits>
#include <cstdint>
#include <string>

struct CTimeStamp {
    static constexpr std::int32_t kOffsetNotSet = INT_MAX;

    std::int64_t Seconds = 0;                    // 0 = not stamped yet
    std::int32_t UtcOffsetMinutes = kOffsetNotSet; // minutes east of UTC

    CTimeStamp() = default;
    CTimeStamp(std::int64_t seconds, std::int32_t utcOffsetMinutes) noexcept
        : Seconds(seconds), UtcOffsetMinutes(utcOffsetMinutes)
    {
    }

    bool IsOffsetSet() const noexcept { return UtcOffsetMinutes != kOffsetNotSet; }

    // The current time from the process-wide clock with the local offset.
    static CTimeStamp Now();
    // The offset of local standard time; daylight saving time is not added, so a
    // record's offset does not jump twice a year.
    static std::int32_t GetUTCOffsetMins();
    // Whole seconds since the machine started (sleep included) and since this
    // process started, from the process-wide clock; 64-bit, so they never wrap.
    static std::int64_t SecondsSinceBoot();
    static std::int64_t ProcessAgeSeconds();
    // "NULL" for an unset offset, else the offset in decimal.
    std::u16string UTCOffsetToSQL() const;

    friend bool operator==(const CTimeStamp&, const CTimeStamp&) = default;
};
