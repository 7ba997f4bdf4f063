#include "common/IntlHelper/DateTimeFormatter.h"

#include <cwchar>

#include "common/ErrorReporting.h"
#include "common/IntlHelper/IntlHelperError.h"
#include "platform/base/Clock.h"
#include "platform/base/Text.h"

namespace {

std::u16string WideStrftime(const wchar_t* format, const std::tm& time, std::size_t bufferSize)
{
    std::wstring buffer(bufferSize, L'\0');
    const std::size_t n = std::wcsftime(buffer.data(), buffer.size(), format, &time);
    buffer.resize(n);
    return plat::WideToUtf16(buffer);
}

} // namespace

std::u16string CDateTimeFormatter::GetTimeZone() const
{
    const std::time_t now = static_cast<std::time_t>(plat::Clock().NowUnixSeconds());
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) ThrowSanityFailureA(QX_HERE, "localtime_s failed.");
    return WideStrftime(L"%z", local, 2000);
}

std::u16string CDateTimeFormatter::FormatDateTime(std::int32_t style, std::int64_t time) const
{
    return FormatTm(style, AsTMStruct(time));
}

std::u16string CDateTimeFormatter::FormatDateTime(std::int32_t style, const SYSTEMTIME& time) const
{
    std::tm tm{};
    tm.tm_year = time.wYear - 1900;
    tm.tm_mon = time.wMonth - 1;
    tm.tm_mday = time.wDay;
    tm.tm_wday = time.wDayOfWeek;
    tm.tm_hour = time.wHour;
    tm.tm_min = time.wMinute;
    tm.tm_sec = time.wSecond;
    tm.tm_isdst = -1;
    return FormatTm(style, tm);
}

std::u16string CDateTimeFormatter::FormatTm(std::int32_t style, const std::tm& time) const
{
    const wchar_t* format = nullptr;
    switch (style) {
    case 0: format = L"%X"; break;
    case 1: format = L"%c"; break;
    case 2: format = L"%A, %B %d, %Y %X"; break;
    case 3: format = L"%x"; break;
    case 4: format = L"%A, %B %d, %Y"; break;
    default: ThrowIntlHelperException(QX_HERE, u"Invalid date/time format", kIntlBadFormat);
    }
    return WideStrftime(format, time, 512);
}

std::tm AsTMStruct(std::int64_t time)
{
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) ThrowSanityFailureA(QX_HERE, "Call to localtime_s failed.");
    return local;
}

SYSTEMTIME TmToSYSTEMTIME(const std::tm& time)
{
    SYSTEMTIME st;
    st.wYear = static_cast<WORD>(time.tm_year + 1900);
    st.wMonth = static_cast<WORD>(time.tm_mon + 1);
    st.wDayOfWeek = static_cast<WORD>(time.tm_wday);
    st.wDay = static_cast<WORD>(time.tm_mday);
    st.wHour = static_cast<WORD>(time.tm_hour);
    st.wMinute = static_cast<WORD>(time.tm_min);
    st.wSecond = static_cast<WORD>(time.tm_sec);
    st.wMilliseconds = 0;
    return st;
}
