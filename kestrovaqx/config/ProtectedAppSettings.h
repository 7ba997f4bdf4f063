#pragma once
// One protected application: which of its processes and windows count, which
// power transitions it protects against, and what is done while it runs.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

class CProcessInfo;
class CWindowInfo;

// "None", "Shutdown", "Sleep", "Hibernate"; another value logs a warning and gives "ERROR".
std::u16string GetTransitionAsString(std::int32_t transition);
// The value of the text (exact case); another text logs a warning and gives 0.
std::int32_t GetTransitionFromString(std::u16string_view text);
// "Unknown", "JavaScript", "VisualBasic"; another value logs a warning and gives "ERROR".
std::u16string GetScriptLanguageAsString(std::int32_t language);
// The value of the text (exact case); another text logs a warning and gives Unknown.
std::int32_t GetScriptLanguageFromString(std::u16string_view text);

// Case-sensitive match of the whole text, '*' standing for any run of characters
// (also none).
bool MatchWildcard(std::u16string_view pattern, std::u16string_view text);

class CProtectedAppSettings {
public:
    enum ProtectionAction : std::int32_t { NoAction = 0, StopTransition = 1, RunScript = 2, TerminateApplication = 3 };
    enum NetworkOrLocal : std::int32_t { Network = 0, Local = 1, NetworkAndLocal = 2 };
    // A bit set; the names are those of the text forms.
    enum ProtectedTransition : std::int32_t { None = 0, Shutdown = 1, Sleep = 2, Hibernate = 4 };
    // The configuration's own numbering, not the scripting library's.
    enum ScriptLanguage : std::int32_t { Unknown = 0, JavaScript = 1, VisualBasic = 2 };

    using PatternSet = std::set<std::u16string>; // ordered by UTF-16 code units

    std::u16string GetAppFriendlyName() const { return m_name; }
    void SetName(std::u16string name) { m_name = std::move(name); }
    std::u16string GetSaveScriptName() const { return m_saveScript; }
    void SetSaveScript(std::u16string name) { m_saveScript = std::move(name); }
    std::u16string GetRestoreScriptName() const { return m_restoreScript; }
    void SetRestoreScript(std::u16string name) { m_restoreScript = std::move(name); }
    std::int32_t GetSaveScriptLanguage() const noexcept { return m_saveScriptLanguage; }
    void SetSaveScriptLanguage(std::u16string_view text) { m_saveScriptLanguage = GetScriptLanguageFromString(text); }
    std::int32_t GetRestoreScriptLanguage() const noexcept { return m_restoreScriptLanguage; }
    void SetRestoreScriptLanguage(std::u16string_view text) { m_restoreScriptLanguage = GetScriptLanguageFromString(text); }

    std::int32_t GetProtectionAction() const noexcept { return m_protectionAction; }
    // A value outside the table raises a sanity failure.
    std::u16string GetProtectionActionStr() const;
    // An unknown text raises a sanity failure and leaves the action as it was.
    void SetProtectionAction(std::u16string_view text);

    std::int32_t GetNetworkOrLocal() const noexcept { return m_networkOrLocal; }
    std::u16string GetNetworkOrLocalAsString() const;
    void SetNetworkOrLocal(std::u16string_view text);

    bool GetReportProtectionEvents() const noexcept { return m_reportProtectionEvents; }
    std::u16string GetReportProtectionEventsStr() const { return m_reportProtectionEvents ? u"True" : u"False"; }
    // Only exactly "True" gives true.
    void SetReportProtectionEvents(std::u16string_view text) { m_reportProtectionEvents = text == u"True"; }

    std::int32_t GetProtectedTransitions() const noexcept { return m_protectedTransitions; }
    const std::set<std::u16string>& GetTransitionNames() const noexcept { return m_transitionNames; }
    // Bits outside 0 to 7 raise a sanity failure and change nothing.
    void SetProtectedTransitions(std::int32_t bits);
    // "None" and unknown texts add nothing.
    void AddProtectedTransition(std::u16string_view text);

    // Patterns are stored upper-cased; a repeated pattern is kept once.
    void AddExecutableImage(const std::u16string& pattern);
    void AddWindowTitle(const std::u16string& pattern);
    void AddWindowClass(const std::u16string& pattern);
    const PatternSet& GetExecutableImages() const noexcept { return m_executableImages; }
    const PatternSet& GetWindowTitles() const noexcept { return m_windowTitles; }
    const PatternSet& GetWindowClasses() const noexcept { return m_windowClasses; }

    // `transitions` is a set of ProtectedTransition bits; `action` 0 accepts any
    // action; `reportOnly` asks only for applications that report their events.
    bool IsMatchingProcess(const CProcessInfo& process, std::int32_t transitions, std::int32_t action, bool reportOnly) const;
    // Class patterns first; the title only when no class pattern matches.
    bool IsMatchingWindow(const CWindowInfo& window, std::int32_t transitions, std::int32_t action, bool reportOnly) const;

private:
    bool PassesFilters(bool runFromNetwork, std::int32_t transitions, std::int32_t action, bool reportOnly) const;

    std::int32_t m_networkOrLocal = NetworkAndLocal;
    std::int32_t m_protectionAction = NoAction;
    std::int32_t m_protectedTransitions = None;
    std::set<std::u16string> m_transitionNames;
    bool m_reportProtectionEvents = false;
    std::u16string m_name;
    std::u16string m_saveScript;
    std::int32_t m_saveScriptLanguage = Unknown;
    std::u16string m_restoreScript;
    std::int32_t m_restoreScriptLanguage = Unknown;
    PatternSet m_executableImages;
    PatternSet m_windowTitles;
    PatternSet m_windowClasses;
};
