#pragma once
// An application-protection script: the save script (the base script), the
// application's friendly name, the kinds of change it covers, the restore script
// that reopens saved documents, and the patterns (executable names, window
// classes, window titles) that recognise the application's processes.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kestrovaqx/config/PowerTargets.h"
#include "kestrovaqx/config/ProcessInfo.h"
#include "kestrovaqx/config/WindowInfo.h"
#include "kestrovaqx/protection/ProtectedAppEnumerator.h"
#include "kestrovaqx/protection/ProtectedAppMatcher.h"
#include "platform/com/Variant.h"
#include "zantorix/Script.h"

class CDocumentScript : public CScript, public IProtectedAppMatcher {
public:
    // Upper-cased, sorted by UTF-16 code units, each once.
    using PatternSet = std::set<std::u16string>;

    CDocumentScript() = default;
    CDocumentScript(const CDocumentScript& other) = default;
    CDocumentScript& operator=(const CDocumentScript& other) = default;
    ~CDocumentScript() override = default;

    std::u16string GetAppFriendlyName() const { return m_appFriendlyName; }
    void SetAppFriendlyName(const std::u16string& name) { m_appFriendlyName = name; }

    CScript& GetRestoreScript() noexcept { return m_restoreScript; }
    const CScript& GetRestoreScript() const noexcept { return m_restoreScript; }
    void SetRestoreScript(const CScript& script) { m_restoreScript = script; }
    ScriptLanguageEnum GetRestoreScriptLang() const noexcept { return m_restoreScript.GetScriptLang(); }
    void SetRestoreScriptLang(ScriptLanguageEnum language) noexcept { m_restoreScript.SetScriptLang(language); }

    std::uint32_t GetStateChanges() const noexcept { return m_stateChanges; }
    void SetStateChanges(std::uint32_t mask) noexcept { m_stateChanges = mask; }
    bool ShouldRunForStateChange(std::int32_t type) const noexcept
    {
        return (m_stateChanges & static_cast<std::uint32_t>(type)) != 0;
    }

    // A set comes into being with its first pattern and never shrinks.
    void AddExe(std::u16string pattern) { Add(m_pExes, std::move(pattern)); }
    void AddWindowClass(std::u16string pattern) { Add(m_pWinClasses, std::move(pattern)); }
    void AddWindowTitle(std::u16string pattern) { Add(m_pWinTitles, std::move(pattern)); }
    // Absent until the first pattern.
    const std::optional<PatternSet>& GetExePatterns() const noexcept { return m_pExes; }
    const std::optional<PatternSet>& GetWindowClassPatterns() const noexcept { return m_pWinClasses; }
    const std::optional<PatternSet>& GetWindowTitlePatterns() const noexcept { return m_pWinTitles; }

    // Add every BSTR of a one-dimensional array, over its own bounds, to what is
    // there. E_POINTER for a null array; E_INVALIDARG, with nothing added, for
    // elements of another type; E_OUTOFMEMORY.
    HRESULT SetExes(const SAFEARRAY* patterns) { return SetFromSAFEARRAY(patterns, m_pExes); }
    HRESULT SetWindowClasses(const SAFEARRAY* patterns) { return SetFromSAFEARRAY(patterns, m_pWinClasses); }
    HRESULT SetWindowTitles(const SAFEARRAY* patterns) { return SetFromSAFEARRAY(patterns, m_pWinTitles); }
    // A new array of BSTR, lower bound 0, in sorted order (empty without a set).
    // E_POINTER for a null out pointer; E_OUTOFMEMORY.
    HRESULT GetExes(std::unique_ptr<SAFEARRAY>* out) const { return GetToSAFEARRAY(m_pExes, out); }
    HRESULT GetWindowClasses(std::unique_ptr<SAFEARRAY>* out) const { return GetToSAFEARRAY(m_pWinClasses, out); }
    HRESULT GetWindowTitles(std::unique_ptr<SAFEARRAY>* out) const { return GetToSAFEARRAY(m_pWinTitles, out); }

    // An executable-name pattern matches the process's name in full ('*' any run).
    bool IsMatchingProcess(const CProcessInfo& process) override;
    // Title patterns against the title first, then class patterns against the class.
    bool IsMatchingWindow(const CWindowInfo& window) override;

    // The processes of this application running now (by executable name or by a
    // window), from a search of the machine.
    std::set<DWORD> GetProtectedProcIDs();
    // The same through the given search.
    std::set<DWORD> GetProtectedProcIDs(IProtectedAppEnumerator& enumerator);

    // The base scripts, then the friendly names without regard to case, the masks,
    // the restore scripts and the pattern sets (an absent set equals only an
    // absent one). The first difference is logged at debug level.
    bool operator==(const CDocumentScript& other) const;

private:
    static void Add(std::optional<PatternSet>& set, std::u16string pattern);
    static HRESULT SetFromSAFEARRAY(const SAFEARRAY* patterns, std::optional<PatternSet>& set);
    static HRESULT GetToSAFEARRAY(const std::optional<PatternSet>& set, std::unique_ptr<SAFEARRAY>* out);

    std::u16string m_appFriendlyName;
    CScript m_restoreScript;
    std::optional<PatternSet> m_pExes;
    std::optional<PatternSet> m_pWinClasses;
    std::optional<PatternSet> m_pWinTitles;
    std::uint32_t m_stateChanges = 0;

    QX_CLASS_LOGGER("ScriptExecution.DocumentScript")
};
