#pragma once
// Conversions of times given as seconds since 1970 (UTC): a text in local time,
// an OLE date and a SYSTEMTIME. The accepted range is that of the Windows
// run-time's 64-bit breakdown, 1970-01-01 00:00:00 to 3000-12-31 23:59:59 UTC;
// outside it the breakdown fails.
#include <cstddef>
#include <cstdint>

#include "platform/nls/SystemTime.h"

// "YYYY-MM-DD HH:MM:SS" in local time into a buffer of bufferBytes bytes (half as
// many characters). True when the whole text and its terminator were written.
// Under 2 bytes nothing is written; otherwise a text that does not fit is cut and
// terminated in the buffer's last character, and false is returned, as it is for
// a time that cannot be broken down (then the buffer holds an empty text).
bool FormatTimeText(std::int64_t time, char16_t* buffer, std::size_t bufferBytes);

// The UTC time plus the offset in minutes as an OLE date (days since 1899-12-30;
// 1970-01-01 is 25569.0). A breakdown that fails raises the sanity failure "Call
// to gmtime_s failed.".
double AsVariantTime(std::int64_t time, std::int32_t offsetMinutes);

// The local time (milliseconds 0). A breakdown that fails raises the sanity
// failure "Call to localtime_s failed.".
SYSTEMTIME AsSYSTEMTIME(std::int64_t time);
