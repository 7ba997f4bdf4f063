#pragma once
// CScriptEngine: the part of an Active Scripting engine every language shares (states,
// site, named items, error reports, the interrupt and the memory cap); a language
// brings only its compiler and interpreter, a CScriptLanguage.
//
//   class CMyEngine final : public plat::CScriptEngine {
//   public:
//       CMyEngine() : CScriptEngine(kMyErrorSources, [](plat::CScriptContext& c) { return MakeMy(c); }) {}
//   };
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/scripting/ActiveScript.h"

namespace plat {

// The error source of a script stopped by its memory cap (and of one the host stops).
inline constexpr std::u16string_view kScriptExecutionSource = u"Script Execution";

// The memory one engine's script state may hold.
inline constexpr std::size_t kScriptMemoryCap = 64u * 1024 * 1024;

// The sources a language names its errors with.
struct ScriptErrorSources {
    std::u16string_view compilation; // "JScript compilation error"
    std::u16string_view runtime;     // "JScript runtime error"
};

// One error as the site receives it. Line and character as IActiveScriptError gives them.
struct ScriptError {
    HRESULT scode = E_FAIL;
    std::u16string source;
    std::u16string description;
    ULONG line = 0;
    LONG character = 0;
};

// What a language sees of its engine. Used on the script thread, except that the
// stop flag is raised from any thread.
class CScriptContext {
public:
    CScriptContext(ScriptErrorSources sources, std::size_t memoryCap);
    ~CScriptContext();
    CScriptContext(const CScriptContext&) = delete;
    CScriptContext& operator=(const CScriptContext&) = delete;

    const ScriptErrorSources& Sources() const noexcept { return m_sources; }

    // The visible named items, in the order they were added.
    const std::vector<std::u16string>& NamedItems() const noexcept { return m_itemNames; }
    // The object of a visible named item, asked of the site on first use and kept
    // until Close. TYPE_E_ELEMENTNOTFOUND for a name that is no named item; the site's
    // failure; E_NOINTERFACE when the object has no IDispatch.
    HRESULT GetNamedItem(std::u16string_view name, CComPtr<IDispatch>& out);

    // True once the script has to stop: interrupted, or out of memory. Stays true.
    bool MustStop() const noexcept { return m_stop.load(std::memory_order_acquire); }
    // The error a stopped script reports, at the given line.
    ScriptError StopError(ULONG line) const;

    // Memory the language takes for its script state, against the cap. A request
    // over the cap is refused and stops the script (MustStop).
    bool Reserve(std::size_t bytes) noexcept;
    void Unreserve(std::size_t bytes) noexcept;
    std::size_t MemoryInUse() const noexcept { return m_inUse; }

private:
    friend class CScriptEngine;
    void Interrupt(const EXCEPINFO* info) noexcept;

    ScriptErrorSources m_sources;
    std::size_t m_cap;
    std::size_t m_inUse = 0;
    bool m_outOfMemory = false;

    CComPtr<IActiveScriptSite> m_site;
    std::vector<std::u16string> m_itemNames;
    std::vector<std::pair<std::u16string, CComPtr<IDispatch>>> m_itemObjects;

    std::atomic<bool> m_stop{false};
    mutable std::mutex m_interruptMutex; // guards m_interrupt
    std::optional<EXCEPINFO> m_interrupt;
    // Readable once interrupted: the calling thread's cancel descriptor while the
    // script runs (platform/base/Cancel.h), so a blocking host call ends too.
    int m_interruptFd = -1;
};

// A language: compiles blocks into its script state and runs them. Made by InitNew,
// destroyed by Close, on the script thread.
class CScriptLanguage {
public:
    virtual ~CScriptLanguage() = default;
    // Compiles a block to run later; its error (a syntax error) keeps nothing.
    virtual std::optional<ScriptError> Compile(std::u16string_view text, ULONG startLine) = 0;
    // Runs the compiled blocks not run yet, in order, up to the first error.
    virtual std::optional<ScriptError> RunPending() = 0;
};

using ScriptLanguageMaker = std::function<std::unique_ptr<CScriptLanguage>(CScriptContext&)>;

class CScriptEngine : public CUnknownImpl<IActiveScript, IActiveScriptParse> {
public:
    HRESULT SetScriptSite(IActiveScriptSite* site) override;
    HRESULT SetScriptState(SCRIPTSTATE state) override;
    HRESULT GetScriptState(SCRIPTSTATE* state) override;
    HRESULT Close() override;
    HRESULT AddNamedItem(const char16_t* name, DWORD flags) override;
    HRESULT InterruptScriptThread(SCRIPTTHREADID thread, const EXCEPINFO* excepInfo, DWORD flags) override;

    HRESULT InitNew() override;
    HRESULT ParseScriptText(const char16_t* code, const char16_t* itemName, IUnknown* context,
                            const char16_t* delimiter, std::uint64_t sourceContextCookie, ULONG startingLineNumber,
                            DWORD flags, VARIANT* result, EXCEPINFO* excepInfo) override;

protected:
    CScriptEngine(ScriptErrorSources sources, ScriptLanguageMaker maker, std::size_t memoryCap = kScriptMemoryCap);
    ~CScriptEngine() override;

private:
    // Hands the error to the site: SCRIPT_E_REPORTED, or the error's scode without a site.
    HRESULT Report(const ScriptError& error);
    HRESULT Run();

    ScriptLanguageMaker m_maker;
    CScriptContext m_context;
    std::unique_ptr<CScriptLanguage> m_language;
    SCRIPTSTATE m_state = SCRIPTSTATE_UNINITIALIZED;
};

} // namespace plat
