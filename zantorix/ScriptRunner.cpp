#include "zantorix/ScriptRunner.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/ErrorReporting.h"
#include "common/PropertyService.h"
#include "common/RegistryHelpers.h"
#include "common/StringFormatter.h"
#include "common/StringHelpers.h"
#include "platform/base/WinError.h"
#include "platform/com/ClassTable.h"
#include "platform/com/ComError.h"
#include "platform/com/ErrorInfo.h"
#include "platform/crypto/ScriptSigner.h"
#include "platform/scripting/ScriptEngines.h"

namespace {

constexpr char kRunnerLogger[] = "Zantorix.ScriptRunner";
constexpr std::u16string_view kTimeoutValueName = u"ScriptTimeoutSeconds";

// Whether the last read of the script deadline failed (reported once until a
// read succeeds again).
std::atomic<bool> g_timeoutReadFailed{false};

// ERROR_TIMEOUT as an HRESULT: the code a stopped script reports.
constexpr HRESULT kScriptTimedOut = static_cast<HRESULT>(0x800705B4u);

// The signer class reads the trusted-keys file of the configuration folder each
// time a signer is made. It is registered once per process, as soon as the
// folder is known; until then no signer, and so no script, exists.
void EnsureSignerClassRegistered()
{
    static std::mutex mutex;
    static bool registered = false;
    std::lock_guard lock(mutex);
    if (registered) return;
    const std::u16string configDir = CPropertyService::GetInstance().GetConfigDir();
    if (configDir.empty()) return;
    const std::string trustFile = JoinPath(ToUtf8(configDir), plat::crypto::kTrustFileName);
    DWORD cookie = 0;
    const HRESULT hr = plat::crypto::RegisterScriptSignerClass(
        trustFile,
        [](const plat::crypto::SkippedKeyLine& skipped) {
            qxlog::Log(qxlog::ResolveLogger(kRunnerLogger), qxlog::Warn(),
                       u"Skipped line {0:%u} of the script signing keys file: {1:%s}",
                       static_cast<std::uint32_t>(skipped.line), skipped.reason);
        },
        &cookie);
    // Someone else (a host, a test) may own the class already; that one stands.
    registered = SUCCEEDED(hr) || hr == CO_E_OBJISREG;
}

// The COM error message of a code: the system's text without its final line
// break, else the generic texts COM gives for codes it has no text for.
std::u16string ComErrorMessage(HRESULT hr)
{
    std::u16string text = plat::_com_error(hr).ErrorMessage();
    while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
    if (!text.empty()) return text;
    const auto code = static_cast<std::uint32_t>(hr);
    if (code >= 0x80040200u && code <= 0x8004FFFFu && (code & 0xFFFFu) != 0x200u)
        return CStringFormatter().FormatNoThrow(u"IDispatch error #{0:%d}", static_cast<std::int32_t>(code - 0x80040200u));
    return CStringFormatter().FormatNoThrow(u"Unknown error 0x{0:%lX}", code);
}

// Stops the engine's script when the deadline passes. Its thread sleeps on the
// clock and is woken when the run ends, whichever comes first.
class CScriptDeadline {
public:
    CScriptDeadline(const plat::IClock& clock, std::uint64_t deadline, IActiveScript* engine, std::int32_t seconds)
        : m_thread([this, &clock, deadline, engine, seconds] { Watch(clock, deadline, engine, seconds); })
    {
    }
    ~CScriptDeadline()
    {
        {
            std::lock_guard lock(m_mutex);
            m_runEnded = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    CScriptDeadline(const CScriptDeadline&) = delete;
    CScriptDeadline& operator=(const CScriptDeadline&) = delete;

private:
    void Watch(const plat::IClock& clock, std::uint64_t deadline, IActiveScript* engine, std::int32_t seconds)
    {
        {
            std::unique_lock lock(m_mutex);
            if (!clock.WaitUntil(deadline, lock, m_cv, [this] { return m_runEnded; }) || m_runEnded) return;
        }
        qxlog::Log(qxlog::ResolveLogger(kRunnerLogger), qxlog::Error(),
                   u"Script did not finish within {0:%d} seconds; stopping it", seconds);
        EXCEPINFO stop;
        stop.bstrSource = BSTR(u"Script Execution");
        stop.bstrDescription =
            BSTR(CStringFormatter().FormatNoThrow(u"The script did not finish within {0:%d} seconds", seconds).c_str());
        stop.scode = kScriptTimedOut;
        // The engine lives until this thread is joined.
        engine->InterruptScriptThread(SCRIPTTHREADID_ALL, &stop, SCRIPTINTERRUPT_RAISEEXCEPTION);
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_runEnded = false;
    std::thread m_thread; // last: it starts once the members it uses exist
};

} // namespace

// ---- site ----------------------------------------------------------------------

HRESULT CKestrovaClientScriptSite::GetLCID(LCID*) { return E_NOTIMPL; }
HRESULT CKestrovaClientScriptSite::GetDocVersionString(BSTR*) { return E_NOTIMPL; }
HRESULT CKestrovaClientScriptSite::OnScriptTerminate(const VARIANT*, const EXCEPINFO*) { return E_NOTIMPL; }
HRESULT CKestrovaClientScriptSite::OnStateChange(SCRIPTSTATE) { return E_NOTIMPL; }
HRESULT CKestrovaClientScriptSite::OnEnterScript() { return E_NOTIMPL; }
HRESULT CKestrovaClientScriptSite::OnLeaveScript() { return E_NOTIMPL; }

HRESULT CKestrovaClientScriptSite::GetItemInfo(const char16_t* name, DWORD returnMask, IUnknown** item,
                                               ITypeInfo** typeInfo)
{
    IUnknown* found = (m_runner != nullptr && name != nullptr) ? m_runner->GetNamedItem(name) : nullptr;
    if (found == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    if ((returnMask & SCRIPTINFO_IUNKNOWN) != 0 && item != nullptr) {
        found->AddRef();
        *item = found;
    }
    if ((returnMask & SCRIPTINFO_ITYPEINFO) != 0 && typeInfo != nullptr) *typeInfo = nullptr;
    return S_OK;
}

HRESULT CKestrovaClientScriptSite::OnScriptError(IActiveScriptError* error)
{
    if (error == nullptr) return E_INVALIDARG;
    EXCEPINFO info;
    if (const HRESULT hr = error->GetExceptionInfo(&info); FAILED(hr)) return hr;
    DWORD context = 0;
    ULONG line = 0;
    LONG character = 0;
    const HRESULT hr = error->GetSourcePosition(&context, &line, &character);
    if (FAILED(hr)) {
        line = 0;
        character = 0;
    }
    const std::u16string source(info.bstrSource.View());
    const std::u16string description(info.bstrDescription.View());
    if (m_runner != nullptr)
        m_runner->SetErrorInfo(source, description, static_cast<std::uint32_t>(line), static_cast<std::int32_t>(character));
    Log(qxlog::Error(), u"Scripting error: Source = {0:%s}, Description = {1:%s}, Line = {2:%lu}, Char = {3:%ld}", source,
        description, static_cast<std::uint32_t>(line), static_cast<std::int32_t>(character));
    return hr;
}

// ---- runner --------------------------------------------------------------------

CScriptRunner::CScriptRunner(const plat::IClock& clock) : m_clock(clock) {}

CScriptRunner::~CScriptRunner()
{
    m_namedItems.clear();
    if (m_site) m_site->SetRunner(nullptr);
}

void CScriptRunner::AddNamedItem(std::u16string name, IUnknown* unknown)
{
    if (name.empty()) ThrowSanityFailureA(QX_HERE, "Empty tstrName argument");
    if (unknown == nullptr) ThrowSanityFailureA(QX_HERE, "Null pUnk passed to AddNamedItem");
    m_namedItems.try_emplace(std::move(name), CComPtr<IUnknown>(unknown));
}

IUnknown* CScriptRunner::GetNamedItem(std::u16string name) const
{
    const auto it = m_namedItems.find(name);
    return it == m_namedItems.end() ? nullptr : it->second.Get();
}

void CScriptRunner::ClearNamedItems() { m_namedItems.clear(); }

void CScriptRunner::SetErrorInfo(const std::u16string& source, const std::u16string& description, std::uint32_t line,
                                 std::int32_t character)
{
    m_errorSource = source;
    m_errorDescription = description;
    m_errorLine = line;
    m_errorCharacter = character;
    m_hasError = true;
}

bool CScriptRunner::GetErrorInfo(std::u16string& source, std::u16string& description, std::uint32_t& line,
                                 std::int32_t& character) const
{
    if (!m_hasError) return false;
    source = m_errorSource;
    description = m_errorDescription;
    line = m_errorLine;
    character = m_errorCharacter;
    return true;
}

std::int32_t CScriptRunner::ReadTimeoutSeconds()
{
    // Read rights only: the runner works in a user's session, whose programs the
    // registry refuses create and write rights on the machine hive.
    plat::RegKey key;
    const LONG opened = OpenKestrovaQXRegistryKeyToRead(key);
    if (opened == ERROR_FILE_NOT_FOUND) return kDefaultTimeoutSeconds; // nothing configured
    if (opened != ERROR_SUCCESS) {
        // Each script of every power change reads it: one line says it all.
        if (!g_timeoutReadFailed.exchange(true))
            Log(qxlog::Warn(), u"Could not read {0:%s}, error={1:%d} {2:%s} Using {3:%d} seconds.", kTimeoutValueName,
                static_cast<std::int32_t>(opened), plat::SystemMessageText(static_cast<std::uint32_t>(opened)),
                kDefaultTimeoutSeconds);
        return kDefaultTimeoutSeconds;
    }
    g_timeoutReadFailed = false;
    const std::int32_t seconds = GetRegistryDWORD(key, kTimeoutValueName, kDefaultTimeoutSeconds);
    if (seconds <= 0 || seconds > kMaxTimeoutSeconds) {
        Log(qxlog::Warn(), u"{0:%s} = {1:%d} is not between 1 and {2:%d}; using {3:%d} seconds", kTimeoutValueName,
            seconds, kMaxTimeoutSeconds, kDefaultTimeoutSeconds);
        return kDefaultTimeoutSeconds;
    }
    return seconds;
}

bool CScriptRunner::VerifyScript(const CScript& script)
{
    EnsureSignerClassRegistered();
    CComPtr<IScriptSigner> signer;
    if (const HRESULT hr = plat::CoCreateInstance(CLSID_ScriptSigner, CLSCTX_ALL, signer); FAILED(hr)) {
        // The signer says which file failed it and why; the code alone does not.
        BSTR description;
        CComPtr<IErrorInfo> info;
        if (plat::GetErrorInfo(0, info.Receive()) == S_OK && info) info->GetDescription(&description);
        Log(qxlog::Error(), u"Could not create script signer object. Error = (0x{0:%x}) {1:%s}", hr,
            description.View().empty() ? ComErrorMessage(hr) : std::u16string(description.View()));
        return false;
    }
    const BSTR extension(script.GetScriptLang() == CScript::VBScript ? u".vbs" : u".js");
    VARIANT_BOOL good = VARIANT_FALSE;
    if (const HRESULT hr = signer->Verify(extension, BSTR(script.GetText().c_str()), VARIANT_FALSE, &good); FAILED(hr)) {
        Log(qxlog::Error(), u"Exception verifying script. Error = (0x{0:%x}) {1:%s}", hr, ComErrorMessage(hr));
        return false;
    }
    if (good == VARIANT_TRUE) return true;
    BSTR reason;
    signer->GetRefusalReason(&reason);
    Log(qxlog::Error(), u"Script not properly signed {0:%s} ({1:%s})", script.GetScriptName(), reason.View());
    return false;
}

CLSID CScriptRunner::GetScriptEngine(CScript::ScriptLanguageEnum language)
{
    switch (language) {
    case CScript::VBScript:
        return CLSID_VBScript;
    case CScript::JScript:
        return CLSID_JScript;
    default:
        ThrowSanityFailureA(QX_HERE, "Unknown or unsupported Script Type");
    }
}

void CScriptRunner::InitSite()
{
    if (m_site) return;
    m_site = MakeComObject<CKestrovaClientScriptSite>();
    m_site->SetRunner(this);
}

void CScriptRunner::RunScript(const CScript* script)
{
    if (script == nullptr) ThrowSanityFailureA(QX_HERE, "Null pScript argument passed to RunScript");
    if (!VerifyScript(*script)) {
        // Line and character of an earlier error would point into another script.
        SetErrorInfo(u"Script Verification", u"Could not verify script", 0, 0);
        Log(qxlog::Error(), u"Could not verify script '{0:%s}'", script->GetScriptName());
        return;
    }
    Log(qxlog::Info(), u"Running script '{0:%s}'", script->GetScriptName());
    InitSite();
    const CLSID engineClass = GetScriptEngine(script->GetScriptLang());
    plat::RegisterScriptEngines();

    CComPtr<IActiveScript> engine;
    if (const HRESULT hr = plat::CoCreateInstance(engineClass, CLSCTX_ALL, engine); FAILED(hr))
        ThrowHResultA(QX_HERE, hr, "Failed to create IActiveScript instance");
    // Every way out closes the engine; the smart pointers then release it.
    struct CloseOnExit {
        IActiveScript* engine;
        ~CloseOnExit()
        {
            if (FAILED(engine->Close()))
                qxlog::Log(qxlog::ResolveLogger(kRunnerLogger), qxlog::Warn(), u"Could not close script object.");
        }
    } closeOnExit{engine.Get()};

    CComPtr<IActiveScriptSite> site;
    if (const HRESULT hr = m_site.QueryInterface(site); FAILED(hr))
        ThrowHResultA(QX_HERE, hr, "Failed to query IActiveScriptSite interface");
    if (const HRESULT hr = engine->SetScriptSite(site.Get()); FAILED(hr))
        ThrowHResultA(QX_HERE, hr, "Failed to set script site for IActiveScript object");
    CComPtr<IActiveScriptParse> parse;
    if (const HRESULT hr = engine.QueryInterface(parse); FAILED(hr))
        ThrowHResultA(QX_HERE, hr, "IActiveScriptParse->InitNew failed");
    if (const HRESULT hr = parse->InitNew(); FAILED(hr)) ThrowHResultA(QX_HERE, hr, "IActiveScriptParse->InitNew failed");
    for (const auto& item : m_namedItems) {
        if (const HRESULT hr = engine->AddNamedItem(item.first.c_str(), SCRIPTITEM_ISVISIBLE | SCRIPTITEM_ISPERSISTENT);
            FAILED(hr))
            ThrowHResultA(QX_HERE, hr, "IActiveScript->AddNamedItem");
    }

    const std::int32_t seconds = ReadTimeoutSeconds();
    HRESULT hr = S_OK;
    {
        CScriptDeadline deadline(m_clock,
                                 m_clock.Monotonic() + static_cast<std::uint64_t>(seconds) * plat::kTicksPerSecond,
                                 engine.Get(), seconds);
        hr = parse->ParseScriptText(script->GetText().c_str(), nullptr, nullptr, nullptr, 0, 1,
                                    SCRIPTTEXT_ISVISIBLE | SCRIPTTEXT_ISPERSISTENT, nullptr, nullptr);
        if (FAILED(hr))
            Log(qxlog::Error(), u"Script parsing failed.");
        else
            hr = engine->SetScriptState(SCRIPTSTATE_CONNECTED);
    }
    if (FAILED(hr)) {
        const std::u16string text = GetSystemErrorText(static_cast<std::uint32_t>(hr));
        Log(qxlog::Error(), u"Script execution failed. Error = (0x{0:%x}) {1:%s}", hr, text);
        // A failure the engine did not report to the site must still veto.
        if (hr != SCRIPT_E_REPORTED) SetErrorInfo(u"Script Execution", text, 0, 0);
    }
}
