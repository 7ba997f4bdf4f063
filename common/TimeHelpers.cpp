#include "common/TimeHelpers.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "common/ErrorReporting.h"
#include "common/IntlHelper/DateTimeFormatter.h"
#include "platform/base/CivilDate.h"

namespace {

// The last second the Windows run-time's 64-bit breakdown takes.
constexpr std::int64_t kLastTime = 32535215999;

bool BreakDown(std::int64_t time, bool local, std::tm& out)
{
    if (time < 0 || time > kLastTime) return false;
    const std::time_t t = static_cast<std::time_t>(time);
    return (local ? ::localtime_r(&t, &out) : ::gmtime_r(&t, &out)) != nullptr;
}

// As SystemTimeToVariantTime: before 1899-12-30 the day counts down while the
// time of day still counts up, so the fraction is subtracted.
double VariantTimeOf(const SYSTEMTIME& st)
{
    const std::int64_t day = plat::DaysFromCivil(st.wYear, st.wMonth, st.wDay) + 25569;
    const double fraction = (st.wHour * 3600.0 + st.wMinute * 60.0 + st.wSecond) / 86400.0;
    return day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
}

} // namespace

bool FormatTimeText(std::int64_t time, char16_t* buffer, std::size_t bufferBytes)
{
    const std::size_t capacity = bufferBytes / 2;
    if (buffer == nullptr || capacity == 0) return false;
    std::tm tm{};
    if (!BreakDown(time, true, tm)) {
        buffer[0] = u'\0';
        return false;
    }
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::size_t length = n < 0 ? 0 : static_cast<std::size_t>(n);
    const std::size_t written = length < capacity ? length : capacity - 1;
    for (std::size_t i = 0; i < written; ++i) buffer[i] = static_cast<char16_t>(text[i]);
    buffer[written] = u'\0';
    return written == length && length > 0;
}

double AsVariantTime(std::int64_t time, std::int32_t offsetMinutes)
{
    std::tm tm{};
    if (!BreakDown(time + static_cast<std::int64_t>(offsetMinutes) * 60, false, tm))
        ThrowSanityFailureA(QX_HERE, "Call to gmtime_s failed.");
    return VariantTimeOf(TmToSYSTEMTIME(tm));
}

SYSTEMTIME AsSYSTEMTIME(std::int64_t time)
{
    std::tm tm{};
    if (!BreakDown(time, true, tm)) ThrowSanityFailureA(QX_HERE, "Call to localtime_s failed.");
    return TmToSYSTEMTIME(tm);
}
