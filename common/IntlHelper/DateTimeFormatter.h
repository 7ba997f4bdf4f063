#pragma once
// Date and time texts in the C run-time locale that the culture helper set.
//
// Styles of FormatTm:
//   0  the time                "%X"
//   1  date and time           "%c"
//   2  long date and time      "%A, %B %d, %Y %X"
//   3  the date                "%x"
//   4  the long date           "%A, %B %d, %Y"
// The C library has no long forms of its own (the Windows run-time's "%#c" and
// "%#x"), so styles 2 and 4 use these fixed forms, with the locale's day and month
// names: "Sunday, March 01, 2009 10:20:30" in English.
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/nls/SystemTime.h"

class CDateTimeFormatter {
public:
    // The current local UTC offset, "%z" ("+0100").
    std::u16string GetTimeZone() const;
    // The time (seconds since 1970 UTC) as local time in the style.
    std::u16string FormatDateTime(std::int32_t style, std::int64_t time) const;
    // The fields as they stand, daylight saving unknown.
    std::u16string FormatDateTime(std::int32_t style, const SYSTEMTIME& time) const;
    // Raises CIntlHelperException "Invalid date/time format" (8) for another style.
    std::u16string FormatTm(std::int32_t style, const std::tm& time) const;
};

// The time as local broken-down time.
std::tm AsTMStruct(std::int64_t time);
SYSTEMTIME TmToSYSTEMTIME(const std::tm& time);
