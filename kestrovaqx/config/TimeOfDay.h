#pragma once
// Times of day held as a FILETIME whose date part means nothing. The conversions
// are calendar arithmetic in UTC, as the system's FILETIME <-> SYSTEMTIME
// conversions are: no time zone is involved.
#include <cstdint>

#include "platform/base/WinTypes.h"

// The FILETIME of that time on 1 January 1970. False (and `out` untouched) for an
// hour, minute or second out of range.
bool TimeOfDayToFileTime(std::uint8_t hour, std::uint8_t minute, std::uint8_t second, FILETIME& out);
// The hour, minute and second of the FILETIME; the date is dropped. A FILETIME
// beyond what the system converts gives 00:00:00, logs a warning and returns false.
bool FileTimeToTimeOfDay(FILETIME time, std::uint8_t& hour, std::uint8_t& minute, std::uint8_t& second);
// 1 when the time of day of `a` is later than that of `b`, -1 when earlier, 0 when equal.
int CompareTimeOfDay(FILETIME a, FILETIME b);
