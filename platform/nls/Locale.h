#pragma once
// National-language support: a fixed table of Windows locales (LCIDs) with their
// English names, code pages and the glibc locale that stands in for each; the
// user and machine default locales; the thread locale; and the C run-time locale,
// which glibc sets by POSIX names while the system names it in the Windows form
// ("English_United States.1252").
//
// The user default locale is taken from the environment (LC_ALL, else LANG, such
// as "de_CH.UTF-8"), else from the machine settings: the file
// "$KESTROVA_ROOT/International/Locale" holding an LCID in decimal ("1031") or
// hexadecimal ("0x0407"). 0 when neither names one.
#include <clocale>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/WinTypes.h"
#include "platform/nls/SystemTime.h"

namespace plat {

using LCTYPE = std::uint32_t;
using LANGID = std::uint16_t;

inline constexpr LCTYPE LOCALE_IDEFAULTCODEPAGE = 0x0000000B;     // OEM code page
inline constexpr LCTYPE LOCALE_SENGLANGUAGE = 0x00001001;
inline constexpr LCTYPE LOCALE_SENGCOUNTRY = 0x00001002;
inline constexpr LCTYPE LOCALE_IDEFAULTANSICODEPAGE = 0x00001004;
inline constexpr LCTYPE LOCALE_STIMEFORMAT = 0x00001003;     // "h:mm:ss tt"
inline constexpr LCTYPE LOCALE_IFIRSTDAYOFWEEK = 0x0000100C; // "0" Monday .. "6" Sunday
inline constexpr LCTYPE LOCALE_S1159 = 0x00000028;           // the morning marker ("AM")
inline constexpr LCTYPE LOCALE_S2359 = 0x00000029;           // the afternoon marker ("PM")

inline constexpr DWORD TIME_NOSECONDS = 0x00000002;

inline constexpr LCID LOCALE_NEUTRAL = 0x0000;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID kLcidEnglishUS = 1033;
inline constexpr WORD SUBLANG_NEUTRAL = 0;
inline constexpr WORD SUBLANG_DEFAULT = 1;

constexpr LANGID LANGIDFROMLCID(LCID lcid) noexcept { return static_cast<LANGID>(lcid & 0xFFFFu); }
constexpr WORD SORTIDFROMLCID(LCID lcid) noexcept { return static_cast<WORD>((lcid >> 16) & 0xFu); }
constexpr WORD PRIMARYLANGID(LANGID lang) noexcept { return static_cast<WORD>(lang & 0x3FFu); }
constexpr WORD SUBLANGID(LANGID lang) noexcept { return static_cast<WORD>(lang >> 10); }
constexpr LANGID MAKELANGID(WORD primary, WORD sub) noexcept { return static_cast<LANGID>((sub << 10) | primary); }
constexpr LCID MAKELCID(LANGID lang, WORD sort) noexcept { return (static_cast<LCID>(sort) << 16) | lang; }

// One property of a locale as text ("German", "Switzerland", "1252", "850"),
// from the table, as Windows defines it (first weekday, time picture, markers).
// False with the last error ERROR_INVALID_PARAMETER for a locale outside the table,
// ERROR_INVALID_FLAGS for another property. The default pseudo-locales
// (LOCALE_USER_DEFAULT, LOCALE_SYSTEM_DEFAULT, 0) are converted first.
bool GetLocaleInfo(LCID lcid, LCTYPE type, std::u16string& text);

// The time of day in the locale's default time picture (LOCALE_STIMEFORMAT:
// h/hh 12-hour, H/HH 24-hour, mm, ss, t/tt the marker, 'quoted' text);
// TIME_NOSECONDS drops the seconds with the separator before them. The date
// fields are not looked at. Errors as GetLocaleInfo; ERROR_INVALID_PARAMETER for
// a time out of range, ERROR_INVALID_FLAGS for another flag.
bool GetTimeFormat(LCID lcid, DWORD flags, const SYSTEMTIME& time, std::u16string& text);

// LOCALE_USER_DEFAULT and 0 give the user default, LOCALE_SYSTEM_DEFAULT the
// machine default, a neutral sub-language the language's default sub-language;
// anything else is returned as it is.
LCID ConvertDefaultLocale(LCID lcid);
LCID GetUserDefaultLCID();
LCID GetSystemDefaultLCID();
// The machine settings file under the state root. It holds one short line: it is
// read through the checked open with this cap, and a file that is refused (a link,
// a FIFO, a folder, over the cap) or holds no locale counts as absent.
std::string MachineLocaleFile();
inline constexpr std::uint64_t kMaxMachineLocaleBytes = 64;
// The first problem met with the machine settings file in this process, as a line
// for the log naming the file and the reason, handed out once; empty otherwise.
std::string TakeMachineLocaleProblem();

// The calling thread's locale. SetThreadLocale refuses a locale outside the table
// (ERROR_INVALID_PARAMETER). Until it is set, the user default, else 1033.
bool SetThreadLocale(LCID lcid);
LCID GetThreadLocale();

// The glibc locale names that stand for a run-time locale name, best first: a
// Windows-form name ("German_Switzerland.1252", "German_Switzerland") or a bare
// English language name ("English") is looked up in the table; anything else is
// taken as a POSIX name ("C", "C.UTF-8"). English (United States) also accepts
// "C.UTF-8", whose formats are those of the POSIX locale.
std::vector<std::string> CrtLocaleCandidates(std::u16string_view name);
// setlocale(LC_ALL) with the first candidate glibc accepts; false (last error
// ERROR_INVALID_PARAMETER) when none is, leaving the locale as it was.
bool SetCrtLocale(std::u16string_view name);
// newlocale for all categories with the first accepted candidate; (locale_t)0 when
// none is. Free with freelocale.
locale_t CreateCrtLocale(std::u16string_view name);

namespace testing {
enum class NlsCall { GetLocaleInfo, SetThreadLocale };
// Makes every call of that kind fail with the code (0 stops it).
void InjectFailure(NlsCall call, DWORD code);
// Treats these glibc locale names as not installed, whatever the machine has.
void RefuseCrtLocales(std::vector<std::string> names);
// Clears injected failures and refused names.
void ResetNls();
} // namespace testing

} // namespace plat
