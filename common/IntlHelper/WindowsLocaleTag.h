#pragma once
// A locale tag made from a Windows locale id (LCID): its text is the LCID in
// decimal ("1033"), its run-time name the Windows form ("English_United
// States.1252"), and its parent the same locale without its sort order, else the
// language's default sub-language (German (Switzerland) -> German (Germany)).
//
// Two process-wide tags, the user default and English (United States), are built
// once on first use, safely from any thread, and live until the process exits.
#include <clocale>
#include <cstdint>
#include <string>

#include "common/IntlHelper/LocaleTag.h"
#include "platform/base/WinTypes.h"
#include "platform/nls/Locale.h"
#include "platform/nls/SystemTime.h"

class CWindowsLocaleTag : public CLocaleTag {
public:
    explicit CWindowsLocaleTag(LCID lcid);
    ~CWindowsLocaleTag() override;

    // Fills the whole tag: text, run-time name and code page, locale object, parents.
    void SetLCID(LCID lcid);
    LCID GetLCID() const noexcept { return m_lcid; }
    // The run-time locale object of the tag (of "English" when the run-time refused
    // the tag's own name); never null.
    locale_t GetCLocale() const noexcept { return m_locale; }
    // Sets the calling thread's locale; a failure is logged, not raised.
    void UpdateThreadLocale() override;

    // One property of the tag's locale; a failure raises COSException naming
    // "GetLocaleInfo".
    std::u16string GetLocaleInfoW(plat::LCTYPE type) const;
    // The same property as a number in the base (text that is no number gives 0).
    std::int32_t GetLocaleNumericInfo(plat::LCTYPE type, int base) const;
    // The time of day in the locale's time format without seconds; a failure
    // raises COSException naming "GetTimeFormat".
    std::u16string FormatTime(const SYSTEMTIME& time) const;
    // 0 Monday .. 6 Sunday; a negative number raises a sanity failure.
    std::int32_t GetFirstDayOfWeek() const;

    // "Language_Country.CodePage"; "C" (with the failure logged) for an LCID the
    // system does not know.
    static std::u16string GetCLocaleStringFromLCID(LCID lcid, std::uint32_t* codePage = nullptr);

    // The user default tag, or nullptr when no default locale is configured.
    static CWindowsLocaleTag* GetUserDefaultTag();
    // English (United States), after the user default tag was built.
    static CWindowsLocaleTag* GetFallbackTag();
    static CWindowsLocaleTag* GetEnglishUSTag();

private:
    void FreeLocale() noexcept;

    LCID m_lcid = 0;
    locale_t m_locale = static_cast<locale_t>(0);
};
