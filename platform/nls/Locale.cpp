#include "platform/stateroot/StateRoot.h"
#include "platform/nls/Locale.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/CheckedFile.h"

namespace plat {

namespace {

struct LocaleEntry {
    LCID lcid;
    const char* language; // English names, as Windows reports them
    const char* country;
    std::uint32_t ansiCodePage;
    std::uint32_t oemCodePage;
    const char* posix; // language_TERRITORY
    // Windows' own data, so no answer depends on the glibc locales a machine has.
    int firstDayOfWeek;        // 0 Monday .. 6 Sunday
    const char16_t* timeFormat; // the default time picture
    const char16_t* am;
    const char16_t* pm;
};

// Sort-order variants share their base locale's names. Where two locales share a
// POSIX name (Spanish modern and traditional sort) the first one answers for it.
constexpr LocaleEntry kLocales[] = {
    {1033, "English", "United States", 1252, 437, "en_US", 6, u"h:mm:ss tt", u"AM", u"PM"},
    {2057, "English", "United Kingdom", 1252, 850, "en_GB", 0, u"HH:mm:ss", u"AM", u"PM"},
    {1031, "German", "Germany", 1252, 850, "de_DE", 0, u"HH:mm:ss", u"", u""},
    {0x10407, "German", "Germany", 1252, 850, "de_DE", 0, u"HH:mm:ss", u"", u""}, // phone-book sort
    {2055, "German", "Switzerland", 1252, 850, "de_CH", 0, u"HH:mm:ss", u"", u""},
    {3079, "German", "Austria", 1252, 850, "de_AT", 0, u"HH:mm:ss", u"", u""},
    {1036, "French", "France", 1252, 850, "fr_FR", 0, u"HH:mm:ss", u"", u""},
    {3084, "French", "Canada", 1252, 850, "fr_CA", 6, u"HH:mm:ss", u"", u""},
    {4108, "French", "Switzerland", 1252, 850, "fr_CH", 0, u"HH:mm:ss", u"", u""},
    {3082, "Spanish", "Spain", 1252, 850, "es_ES", 0, u"H:mm:ss", u"", u""}, // modern sort
    {1034, "Spanish", "Spain", 1252, 850, "es_ES", 0, u"H:mm:ss", u"", u""}, // traditional sort
    {2058, "Spanish", "Mexico", 1252, 850, "es_MX", 6, u"hh:mm:ss tt", u"a. m.", u"p. m."},
    {1040, "Italian", "Italy", 1252, 850, "it_IT", 0, u"HH:mm:ss", u"", u""},
    {2064, "Italian", "Switzerland", 1252, 850, "it_CH", 0, u"HH:mm:ss", u"", u""},
    {1041, "Japanese", "Japan", 932, 932, "ja_JP", 6, u"H:mm:ss", u"\u5348\u524D", u"\u5348\u5F8C"},
    {0x40411, "Japanese", "Japan", 932, 932, "ja_JP", 6, u"H:mm:ss", u"\u5348\u524D", u"\u5348\u5F8C"}, // radical/stroke sort
    {2052, "Chinese", "People's Republic of China", 936, 936, "zh_CN", 0, u"H:mm:ss", u"\u4E0A\u5348", u"\u4E0B\u5348"},
    {0x20804, "Chinese", "People's Republic of China", 936, 936, "zh_CN", 0, u"H:mm:ss", u"\u4E0A\u5348", u"\u4E0B\u5348"}, // stroke sort
    {1028, "Chinese", "Taiwan", 950, 950, "zh_TW", 6, u"tt hh:mm:ss", u"\u4E0A\u5348", u"\u4E0B\u5348"},
    {0x30404, "Chinese", "Taiwan", 950, 950, "zh_TW", 6, u"tt hh:mm:ss", u"\u4E0A\u5348", u"\u4E0B\u5348"}, // Bopomofo sort
    {1043, "Dutch", "Netherlands", 1252, 850, "nl_NL", 0, u"HH:mm:ss", u"", u""},
    {2067, "Dutch", "Belgium", 1252, 850, "nl_BE", 0, u"H:mm:ss", u"", u""},
};

const LocaleEntry* FindLocale(LCID lcid)
{
    for (const auto& e : kLocales)
        if (e.lcid == lcid) return &e;
    return nullptr;
}

struct NlsState {
    std::mutex mutex;
    DWORD failLocaleInfo = 0;
    DWORD failThreadLocale = 0;
    std::vector<std::string> refused;
    // The machine settings file's problem is told once a process, not at every
    // look-up of the default locale.
    bool localeProblemNoted = false;
    std::string localeProblem;
};

NlsState& State()
{
    static NlsState state;
    return state;
}

thread_local LCID t_threadLocale = 0;

bool EqualsAscii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// "de_CH.UTF-8@euro" -> the table's locale for de_CH, else for the language "de".
LCID LcidFromPosixName(std::string name)
{
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return 0;
    for (const auto& e : kLocales)
        if (SORTIDFROMLCID(e.lcid) == 0 && EqualsAscii(e.posix, name)) return e.lcid;
    const std::string language = name.substr(0, name.find('_'));
    for (const auto& e : kLocales) {
        const std::string_view posix(e.posix);
        if (SORTIDFROMLCID(e.lcid) == 0 && SUBLANGID(LANGIDFROMLCID(e.lcid)) == SUBLANG_DEFAULT &&
            EqualsAscii(posix.substr(0, posix.find('_')), language))
            return e.lcid;
    }
    return 0;
}

LCID ParseLcid(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return 0;
    text = text.substr(start);
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text = text.substr(2);
    }
    if (text.empty() || text.size() > 8) return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return 0;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    // An LCID has 20 meaningful bits: language, sub-language and sort order.
    return value > 0xFFFFF ? 0 : static_cast<LCID>(value);
}

void NoteLocaleProblem(const std::string& file, const std::string& reason)
{
    auto& state = State();
    std::lock_guard lock(state.mutex);
    if (state.localeProblemNoted) return;
    state.localeProblemNoted = true;
    state.localeProblem = "The machine locale file " + file + " is not used (" + reason + ")";
}

bool Refused(const std::string& name)
{
    auto& state = State();
    std::lock_guard lock(state.mutex);
    for (const auto& r : state.refused)
        if (r == name) return true;
    return false;
}

} // namespace

std::string MachineLocaleFile()
{
    return plat::StatePath("International/Locale");
}

LCID GetSystemDefaultLCID()
{
    const std::string file = MachineLocaleFile();
    if (file.empty()) return 0;
    files::CheckedFile in = files::CheckedFile::OpenForRead(file, kMaxMachineLocaleBytes);
    if (in.Fault() == files::CheckedFault::Missing) return 0;
    std::string text;
    const DWORD rc = in ? in.ReadAll(text) : in.Error();
    if (!in || rc != ERROR_SUCCESS) {
        NoteLocaleProblem(file, in ? Utf16ToUtf8(SystemMessageText(rc)) : Utf16ToUtf8(in.Reason()));
        return 0;
    }
    const LCID lcid = ParseLcid(text.substr(0, text.find('\n')));
    if (lcid == 0) NoteLocaleProblem(file, "it holds no locale identifier");
    return lcid;
}

std::string TakeMachineLocaleProblem()
{
    auto& state = State();
    std::lock_guard lock(state.mutex);
    return std::exchange(state.localeProblem, std::string());
}

LCID GetUserDefaultLCID()
{
    for (const char* variable : {"LC_ALL", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') continue;
        // The first variable that is set decides, as it does for the C library.
        if (LCID lcid = LcidFromPosixName(value)) return lcid;
        break;
    }
    return GetSystemDefaultLCID();
}

LCID ConvertDefaultLocale(LCID lcid)
{
    if (lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_NEUTRAL) return GetUserDefaultLCID();
    if (lcid == LOCALE_SYSTEM_DEFAULT) return GetSystemDefaultLCID();
    const LANGID lang = LANGIDFROMLCID(lcid);
    if (SUBLANGID(lang) == SUBLANG_NEUTRAL && SORTIDFROMLCID(lcid) == 0)
        return MAKELCID(MAKELANGID(PRIMARYLANGID(lang), SUBLANG_DEFAULT), 0);
    return lcid;
}

bool GetLocaleInfo(LCID lcid, LCTYPE type, std::u16string& text)
{
    text.clear();
    {
        auto& state = State();
        std::lock_guard lock(state.mutex);
        if (state.failLocaleInfo != 0) {
            SetLastError(state.failLocaleInfo);
            return false;
        }
    }
    if (lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT || lcid == LOCALE_NEUTRAL)
        lcid = ConvertDefaultLocale(lcid);
    const LocaleEntry* e = FindLocale(lcid);
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    switch (type) {
    case LOCALE_SENGLANGUAGE: text = AnsiToUtf16(e->language); break;
    case LOCALE_SENGCOUNTRY: text = AnsiToUtf16(e->country); break;
    case LOCALE_IDEFAULTANSICODEPAGE: text = AnsiToUtf16(std::to_string(e->ansiCodePage)); break;
    case LOCALE_IDEFAULTCODEPAGE: text = AnsiToUtf16(std::to_string(e->oemCodePage)); break;
    case LOCALE_IFIRSTDAYOFWEEK: text = AnsiToUtf16(std::to_string(e->firstDayOfWeek)); break;
    case LOCALE_STIMEFORMAT: text = e->timeFormat; break;
    case LOCALE_S1159: text = e->am; break;
    case LOCALE_S2359: text = e->pm; break;
    default: SetLastError(ERROR_INVALID_FLAGS); return false;
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool GetTimeFormat(LCID lcid, DWORD flags, const SYSTEMTIME& time, std::u16string& text)
{
    text.clear();
    if ((flags & ~TIME_NOSECONDS) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return false;
    }
    if (time.wHour > 23 || time.wMinute > 59 || time.wSecond > 59 || time.wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::u16string picture, am, pm;
    if (!GetLocaleInfo(lcid, LOCALE_STIMEFORMAT, picture) || !GetLocaleInfo(lcid, LOCALE_S1159, am) ||
        !GetLocaleInfo(lcid, LOCALE_S2359, pm))
        return false;
    const std::u16string& marker = time.wHour < 12 ? am : pm;
    // Without seconds the separator before them goes too: "h:mm:ss tt" -> "h:mm tt".
    std::size_t afterLastElement = 0;
    for (std::size_t i = 0; i < picture.size();) {
        const char16_t c = picture[i];
        std::size_t run = 1;
        while (i + run < picture.size() && picture[i + run] == c) ++run;
        const bool two = run >= 2;
        auto number = [&](unsigned value) {
            if (two && value < 10) text.push_back(u'0');
            text += AnsiToUtf16(std::to_string(value));
        };
        if (c == u'h') {
            number(time.wHour % 12 == 0 ? 12u : time.wHour % 12u);
        } else if (c == u'H') {
            number(time.wHour);
        } else if (c == u'm') {
            number(time.wMinute);
        } else if (c == u's') {
            if (flags & TIME_NOSECONDS) text.resize(afterLastElement);
            else number(time.wSecond);
        } else if (c == u't') {
            text += two ? marker : marker.substr(0, marker.empty() ? 0 : 1);
        } else if (c == u'\'') {
            const std::size_t end = picture.find(u'\'', i + 1);
            const std::size_t stop = end == std::u16string::npos ? picture.size() : end;
            text += picture.substr(i + 1, stop - i - 1);
            i = stop == picture.size() ? stop : stop + 1;
            continue;
        } else {
            text.append(run, c);
            i += run;
            continue;
        }
        afterLastElement = text.size();
        i += run;
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool SetThreadLocale(LCID lcid)
{
    {
        auto& state = State();
        std::lock_guard lock(state.mutex);
        if (state.failThreadLocale != 0) {
            SetLastError(state.failThreadLocale);
            return false;
        }
    }
    lcid = ConvertDefaultLocale(lcid);
    if (FindLocale(lcid) == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    t_threadLocale = lcid;
    return true;
}

LCID GetThreadLocale()
{
    if (t_threadLocale != 0) return t_threadLocale;
    LCID user = GetUserDefaultLCID();
    return user != 0 ? user : kLcidEnglishUS;
}

std::vector<std::string> CrtLocaleCandidates(std::u16string_view name)
{
    const std::string narrow = Utf16ToUtf8(name);
    if (narrow.empty()) return {};
    for (const auto& e : kLocales) {
        const std::string base = std::string(e.language) + "_" + e.country;
        if (EqualsAscii(narrow, base) || EqualsAscii(narrow, base + "." + std::to_string(e.ansiCodePage))) {
            std::vector<std::string> out{std::string(e.posix) + ".UTF-8"};
            if (e.lcid == kLcidEnglishUS) out.emplace_back("C.UTF-8");
            return out;
        }
    }
    for (const auto& e : kLocales) {
        if (SUBLANGID(LANGIDFROMLCID(e.lcid)) == SUBLANG_DEFAULT && SORTIDFROMLCID(e.lcid) == 0 &&
            EqualsAscii(narrow, e.language)) {
            return CrtLocaleCandidates(AnsiToUtf16(std::string(e.language) + "_" + e.country));
        }
    }
    return {narrow};
}

bool SetCrtLocale(std::u16string_view name)
{
    for (const auto& candidate : CrtLocaleCandidates(name)) {
        if (Refused(candidate)) continue;
        if (std::setlocale(LC_ALL, candidate.c_str()) != nullptr) return true;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

locale_t CreateCrtLocale(std::u16string_view name)
{
    for (const auto& candidate : CrtLocaleCandidates(name)) {
        if (Refused(candidate)) continue;
        if (locale_t loc = ::newlocale(LC_ALL_MASK, candidate.c_str(), static_cast<locale_t>(0))) return loc;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return static_cast<locale_t>(0);
}

namespace testing {

void InjectFailure(NlsCall call, DWORD code)
{
    auto& state = State();
    std::lock_guard lock(state.mutex);
    (call == NlsCall::GetLocaleInfo ? state.failLocaleInfo : state.failThreadLocale) = code;
}

void RefuseCrtLocales(std::vector<std::string> names)
{
    auto& state = State();
    std::lock_guard lock(state.mutex);
    state.refused = std::move(names);
}

void ResetNls()
{
    auto& state = State();
    std::lock_guard lock(state.mutex);
    state.failLocaleInfo = 0;
    state.failThreadLocale = 0;
    state.refused.clear();
    state.localeProblemNoted = false;
    state.localeProblem.clear();
}

} // namespace testing

} // namespace plat
