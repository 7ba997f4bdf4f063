#include "common/IntlHelper/WindowsLocaleTag.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/ErrorReporting.h"
#include "common/StringFormatter.h"
#include "common/StringHelpers.h"
#include "platform/base/WinError.h"
#include "platform/nls/Locale.h"

CWindowsLocaleTag::CWindowsLocaleTag(LCID lcid) { SetLCID(lcid); }

CWindowsLocaleTag::~CWindowsLocaleTag() { FreeLocale(); }

void CWindowsLocaleTag::FreeLocale() noexcept
{
    if (m_locale != static_cast<locale_t>(0)) ::freelocale(m_locale);
    m_locale = static_cast<locale_t>(0);
}

void CWindowsLocaleTag::SetLCID(LCID lcid)
{
    m_lcid = lcid;
    SetTag(CStringFormatter::Shared().Format(u"{0:%d}", lcid));

    std::uint32_t codePage = 0;
    SetCLocaleString(GetCLocaleStringFromLCID(lcid, &codePage));
    SetCodePage(codePage);

    FreeLocale();
    m_locale = plat::CreateCrtLocale(GetCLocaleString());
    if (m_locale == static_cast<locale_t>(0)) m_locale = plat::CreateCrtLocale(u"English");
    // The plain C locale always exists; a tag is always complete.
    if (m_locale == static_cast<locale_t>(0)) m_locale = plat::CreateCrtLocale(u"C");

    const plat::LANGID lang = plat::LANGIDFROMLCID(lcid);
    if (plat::SORTIDFROMLCID(lcid) != 0) {
        SetParent(std::make_unique<CWindowsLocaleTag>(plat::MAKELCID(lang, 0)));
    } else if (plat::SUBLANGID(lang) == plat::SUBLANG_DEFAULT) {
        SetParent(nullptr);
    } else {
        SetParent(std::make_unique<CWindowsLocaleTag>(
            plat::MAKELCID(plat::MAKELANGID(plat::PRIMARYLANGID(lang), plat::SUBLANG_DEFAULT), 0)));
    }
}

void CWindowsLocaleTag::UpdateThreadLocale()
{
    if (!plat::SetThreadLocale(m_lcid)) LogOSErrorA(QX_HERE, plat::GetLastError(), "SetThreadLocale");
}

std::u16string CWindowsLocaleTag::GetLocaleInfoW(plat::LCTYPE type) const
{
    std::u16string text;
    if (!plat::GetLocaleInfo(m_lcid, type, text)) ThrowOSErrorA(QX_HERE, plat::GetLastError(), "GetLocaleInfo");
    return text;
}

std::int32_t CWindowsLocaleTag::GetLocaleNumericInfo(plat::LCTYPE type, int base) const
{
    const std::string text = ToUtf8(GetLocaleInfoW(type));
    // As wcstol: leading blanks and a sign, then the digits that parse; the
    // number is kept to 32 bits as Windows' long is.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, base);
    if (end == text.c_str()) return 0;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

std::u16string CWindowsLocaleTag::FormatTime(const SYSTEMTIME& time) const
{
    std::u16string text;
    if (!plat::GetTimeFormat(m_lcid, plat::TIME_NOSECONDS, time, text))
        ThrowOSErrorA(QX_HERE, plat::GetLastError(), "GetTimeFormat");
    return text;
}

std::int32_t CWindowsLocaleTag::GetFirstDayOfWeek() const
{
    const std::int32_t day = GetLocaleNumericInfo(plat::LOCALE_IFIRSTDAYOFWEEK, 10);
    if (day < 0) ThrowSanityFailureA(QX_HERE, "negative number returned by GetLocaleInfo(LOCALE_IFIRSTDAYOFWEEK)");
    return day;
}

std::u16string CWindowsLocaleTag::GetCLocaleStringFromLCID(LCID lcid, std::uint32_t* codePage)
{
    std::u16string name;
    if (!plat::GetLocaleInfo(lcid, plat::LOCALE_SENGLANGUAGE, name)) {
        if (DWORD error = plat::GetLastError()) LogOSErrorA(QX_HERE, error, "GetLocaleInfo");
        return u"C";
    }
    std::u16string text;
    if (plat::GetLocaleInfo(lcid, plat::LOCALE_SENGCOUNTRY, text) && !text.empty()) name += u"_" + text;
    if (!plat::GetLocaleInfo(lcid, plat::LOCALE_IDEFAULTANSICODEPAGE, text))
        plat::GetLocaleInfo(lcid, plat::LOCALE_IDEFAULTCODEPAGE, text);
    if (!text.empty()) {
        std::uint32_t value = 0;
        for (char16_t c : text) {
            if (c < u'0' || c > u'9' || value > 100000) break;
            value = value * 10 + static_cast<std::uint32_t>(c - u'0');
        }
        if (codePage) *codePage = value;
        name += u"." + text;
    }
    return name;
}

namespace {

std::once_flag g_englishOnce;
std::once_flag g_userOnce;
std::unique_ptr<CWindowsLocaleTag> g_englishTag;
std::unique_ptr<CWindowsLocaleTag> g_userTag;

} // namespace

CWindowsLocaleTag* CWindowsLocaleTag::GetEnglishUSTag()
{
    std::call_once(g_englishOnce, [] { g_englishTag = std::make_unique<CWindowsLocaleTag>(plat::kLcidEnglishUS); });
    return g_englishTag.get();
}

CWindowsLocaleTag* CWindowsLocaleTag::GetUserDefaultTag()
{
    std::call_once(g_userOnce, [] {
        const LCID lcid = plat::ConvertDefaultLocale(plat::LOCALE_USER_DEFAULT);
        if (lcid != 0) g_userTag = std::make_unique<CWindowsLocaleTag>(lcid);
        GetEnglishUSTag();
    });
    return g_userTag.get();
}

CWindowsLocaleTag* CWindowsLocaleTag::GetFallbackTag()
{
    GetUserDefaultTag();
    return GetEnglishUSTag();
}
