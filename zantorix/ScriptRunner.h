#pragma once
// Runs one signed script at a time in a fresh Active Scripting engine, with the
// runner's COM objects as named items, and keeps the last script error for the
// caller to read. A script whose signature the signer does not accept never
// reaches an engine.
//
// A runner is used on one thread, inside a COM apartment (plat::CoInitializeEx):
// outside one no signer or engine can be created. Every run has a deadline on the
// runner's clock: "ScriptTimeoutSeconds" of the service key, read at each run, or
// 300 s. When it passes the script is stopped with an error it cannot catch,
// recorded with source "Script Execution".
#include <cstdint>
#include <map>
#include <string>

#include "common/QXLog.h"
#include "platform/base/Clock.h"
#include "platform/scripting/ActiveScript.h"
#include "zantorix/Script.h"

class CScriptRunner;

// The private interface that tells the runner's own site apart from others.
struct IKestrovaScriptSite : IUnknown {
    static constexpr IID kIID = MakeGuid("6D1C2B7E-3A94-4F0B-9C5E-8B21A7D0E413");
    using Base = IUnknown;
};

// Hands the runner's named items to the engine and records the errors the engine
// reports in the runner. Single-threaded, like its runner.
class CKestrovaClientScriptSite final : public CUnknownImpl<IActiveScriptSite, IKestrovaScriptSite> {
public:
    void SetRunner(CScriptRunner* runner) noexcept { m_runner = runner; }

    HRESULT GetLCID(LCID* lcid) override;
    HRESULT GetItemInfo(const char16_t* name, DWORD returnMask, IUnknown** item, ITypeInfo** typeInfo) override;
    HRESULT GetDocVersionString(BSTR* version) override;
    HRESULT OnScriptTerminate(const VARIANT* result, const EXCEPINFO* excepInfo) override;
    HRESULT OnStateChange(SCRIPTSTATE state) override;
    HRESULT OnScriptError(IActiveScriptError* error) override;
    HRESULT OnEnterScript() override;
    HRESULT OnLeaveScript() override;

private:
    CScriptRunner* m_runner = nullptr;

    QX_CLASS_LOGGER("ScriptExecution.KestrovaClientScriptSite")
};

class CScriptRunner {
public:
    static constexpr std::int32_t kDefaultTimeoutSeconds = 300;
    static constexpr std::int32_t kMaxTimeoutSeconds = 86400;

    explicit CScriptRunner(const plat::IClock& clock = plat::Clock());
    ~CScriptRunner();
    CScriptRunner(const CScriptRunner&) = delete;
    CScriptRunner& operator=(const CScriptRunner&) = delete;

    // A name already present keeps its first object. Raises for an empty name or
    // a null object.
    void AddNamedItem(std::u16string name, IUnknown* unknown);
    // No new reference; null when absent.
    IUnknown* GetNamedItem(std::u16string name) const;
    void ClearNamedItems();

    // Verifies, then runs the script's global code to its end (or its deadline).
    // Script errors and refusals go to the error fields; set-up failures of the
    // engine raise COSException with their HRESULT (after releasing the engine).
    void RunScript(const CScript* script);

    void SetErrorInfo(const std::u16string& source, const std::u16string& description, std::uint32_t line,
                      std::int32_t character);
    // False, nothing written, when no error is recorded.
    bool GetErrorInfo(std::u16string& source, std::u16string& description, std::uint32_t& line,
                      std::int32_t& character) const;
    bool HasError() const noexcept { return m_hasError; }
    void ClearError() noexcept { m_hasError = false; }

    // The deadline of the next run, in seconds, as read from the service key.
    static std::int32_t ReadTimeoutSeconds();

private:
    bool VerifyScript(const CScript& script);
    static CLSID GetScriptEngine(CScript::ScriptLanguageEnum language);
    void InitSite();

    const plat::IClock& m_clock;
    std::map<std::u16string, CComPtr<IUnknown>> m_namedItems; // code-unit order
    CComPtr<CKestrovaClientScriptSite> m_site;
    std::u16string m_errorSource;
    std::u16string m_errorDescription;
    std::uint32_t m_errorLine = 0;
    std::int32_t m_errorCharacter = 0;
    bool m_hasError = false;

    QX_CLASS_LOGGER("Zantorix.ScriptRunner")
};
