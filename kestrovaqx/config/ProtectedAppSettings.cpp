#include "kestrovaqx/config/ProtectedAppSettings.h"

#include <array>
#include <utility>

#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "common/StringHelpers.h"
#include "kestrovaqx/config/ProcessInfo.h"
#include "kestrovaqx/config/WindowInfo.h"

namespace {

using Entry = std::pair<std::int32_t, std::u16string_view>;

constexpr std::array<Entry, 4> kActions = {{{CProtectedAppSettings::NoAction, u"NoAction"},
                                            {CProtectedAppSettings::StopTransition, u"StopTransition"},
                                            {CProtectedAppSettings::RunScript, u"RunScript"},
                                            {CProtectedAppSettings::TerminateApplication, u"TerminateApplication"}}};
constexpr std::array<Entry, 3> kNetworkOrLocal = {{{CProtectedAppSettings::Network, u"Network"},
                                                   {CProtectedAppSettings::Local, u"Local"},
                                                   {CProtectedAppSettings::NetworkAndLocal, u"NetworkAndLocal"}}};
constexpr std::array<Entry, 4> kTransitions = {{{CProtectedAppSettings::None, u"None"},
                                                {CProtectedAppSettings::Shutdown, u"Shutdown"},
                                                {CProtectedAppSettings::Sleep, u"Sleep"},
                                                {CProtectedAppSettings::Hibernate, u"Hibernate"}}};
constexpr std::array<Entry, 3> kLanguages = {{{CProtectedAppSettings::Unknown, u"Unknown"},
                                              {CProtectedAppSettings::JavaScript, u"JavaScript"},
                                              {CProtectedAppSettings::VisualBasic, u"VisualBasic"}}};

template <std::size_t N>
const Entry* ByValue(const std::array<Entry, N>& table, std::int32_t value)
{
    for (const auto& e : table) {
        if (e.first == value) return &e;
    }
    return nullptr;
}

template <std::size_t N>
const Entry* ByText(const std::array<Entry, N>& table, std::u16string_view text)
{
    for (const auto& e : table) {
        if (e.second == text) return &e;
    }
    return nullptr;
}

bool MatchesAny(const CProtectedAppSettings::PatternSet& patterns, const std::u16string& text)
{
    for (const auto& pattern : patterns) {
        if (MatchWildcard(pattern, text)) return true;
    }
    return false;
}

} // namespace

std::u16string GetTransitionAsString(std::int32_t transition)
{
    if (const Entry* e = ByValue(kTransitions, transition)) return std::u16string(e->second);
    LogGlobal(qxlog::Warn(), u"Unrecongnized transition enumeration of {0:%d}.", transition);
    return u"ERROR";
}

std::int32_t GetTransitionFromString(std::u16string_view text)
{
    if (const Entry* e = ByText(kTransitions, text)) return e->first;
    LogGlobal(qxlog::Warn(), u"Unrecongnized transition string of {0:%s}.", text);
    return CProtectedAppSettings::None;
}

std::u16string GetScriptLanguageAsString(std::int32_t language)
{
    if (const Entry* e = ByValue(kLanguages, language)) return std::u16string(e->second);
    LogGlobal(qxlog::Warn(), u"Unrecongnized script language enumeration of {0:%d}.", language);
    return u"ERROR";
}

std::int32_t GetScriptLanguageFromString(std::u16string_view text)
{
    if (const Entry* e = ByText(kLanguages, text)) return e->first;
    LogGlobal(qxlog::Warn(), u"Unrecongnized script language of {0:%s}.", text);
    return CProtectedAppSettings::Unknown;
}

bool MatchWildcard(std::u16string_view pattern, std::u16string_view text)
{
    // Greedy matching that returns to the last '*' on a mismatch and lets it take
    // one more character, so every way of splitting the text is tried.
    constexpr std::size_t kNone = std::u16string_view::npos;
    std::size_t p = 0, t = 0;
    std::size_t starPattern = kNone, starText = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            starPattern = ++p;
            starText = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (starPattern != kNone) {
            p = starPattern;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

std::u16string CProtectedAppSettings::GetProtectionActionStr() const
{
    if (const Entry* e = ByValue(kActions, m_protectionAction)) return std::u16string(e->second);
    ThrowSanityFailure(QX_HERE, u"Unrecongnized protection action of {0:%d}.", m_protectionAction);
}

void CProtectedAppSettings::SetProtectionAction(std::u16string_view text)
{
    const Entry* e = ByText(kActions, text);
    if (e == nullptr) ThrowSanityFailure(QX_HERE, u"Unrecongnized protection action of {0:%s}.", text);
    m_protectionAction = e->first;
}

std::u16string CProtectedAppSettings::GetNetworkOrLocalAsString() const
{
    if (const Entry* e = ByValue(kNetworkOrLocal, m_networkOrLocal)) return std::u16string(e->second);
    ThrowSanityFailure(QX_HERE, u"Unrecongnized network or local enumeration of {0:%d}.", m_networkOrLocal);
}

void CProtectedAppSettings::SetNetworkOrLocal(std::u16string_view text)
{
    const Entry* e = ByText(kNetworkOrLocal, text);
    if (e == nullptr) ThrowSanityFailure(QX_HERE, u"Unrecongnized network or local value of {0:%s}.", text);
    m_networkOrLocal = e->first;
}

void CProtectedAppSettings::SetProtectedTransitions(std::int32_t bits)
{
    if (bits < 0 || bits > 7) ThrowSanityFailure(QX_HERE, u"Unrecongnized transitions specified {0:%d}.", bits);
    m_protectedTransitions = bits;
    m_transitionNames.clear();
    for (std::int32_t bit : {Shutdown, Sleep, Hibernate}) {
        if ((bits & bit) != 0) m_transitionNames.insert(GetTransitionAsString(bit));
    }
}

void CProtectedAppSettings::AddProtectedTransition(std::u16string_view text)
{
    const std::int32_t bit = GetTransitionFromString(text);
    if (bit == None || (m_protectedTransitions & bit) != 0) return;
    m_protectedTransitions |= bit;
    m_transitionNames.insert(GetTransitionAsString(bit));
}

void CProtectedAppSettings::AddExecutableImage(const std::u16string& pattern)
{
    std::u16string upper = pattern;
    ToUpper(upper);
    m_executableImages.insert(std::move(upper));
}

void CProtectedAppSettings::AddWindowTitle(const std::u16string& pattern)
{
    std::u16string upper = pattern;
    ToUpper(upper);
    m_windowTitles.insert(std::move(upper));
}

void CProtectedAppSettings::AddWindowClass(const std::u16string& pattern)
{
    std::u16string upper = pattern;
    ToUpper(upper);
    m_windowClasses.insert(std::move(upper));
}

bool CProtectedAppSettings::PassesFilters(bool runFromNetwork, std::int32_t transitions, std::int32_t action,
                                          bool reportOnly) const
{
    if (action != 0 && m_protectionAction != action) return false;
    if (reportOnly && !m_reportProtectionEvents) return false;
    if ((m_protectedTransitions & transitions) == 0) return false;
    switch (m_networkOrLocal) {
    case Network: return runFromNetwork;
    case Local: return !runFromNetwork;
    case NetworkAndLocal: return true;
    default: ThrowSanityFailure(QX_HERE, u"Invalid NetworkOrLocal value of {0:%d}", m_networkOrLocal);
    }
}

bool CProtectedAppSettings::IsMatchingProcess(const CProcessInfo& process, std::int32_t transitions,
                                              std::int32_t action, bool reportOnly) const
{
    return PassesFilters(process.IsRunFromNetwork(), transitions, action, reportOnly) &&
           MatchesAny(m_executableImages, process.GetProcessName());
}

bool CProtectedAppSettings::IsMatchingWindow(const CWindowInfo& window, std::int32_t transitions, std::int32_t action,
                                             bool reportOnly) const
{
    return PassesFilters(window.IsRunFromNetwork(), transitions, action, reportOnly) &&
           (MatchesAny(m_windowClasses, window.GetWindowClass()) || MatchesAny(m_windowTitles, window.GetWindowTitle()));
}
