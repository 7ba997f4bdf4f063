#include "zantorix/StateChangeScriptOp.h"

#include <set>

#include "common/ErrorReporting.h"
#include "orvandel/OrvandelModule.h"
#include "platform/base/WinError.h"
#include "platform/com/ClassTable.h"
#include "platform/identity/ProcessTable.h"
#include "zantorix/DocumentScript.h"
#include "zantorix/InternalDocumentStore.h"
#include "zantorix/StateChangeScript.h"
#include "zantorix/ZantorixObjects.h"

namespace {

constexpr char kOpLoggerName[] = "ScriptExecution.CStateChangeScriptOp";
constexpr char16_t kStoreItem[] = u"KestrovaDocumentStore";
constexpr char16_t kSessionItem[] = u"Session";
constexpr char16_t kProcessItem[] = u"Process";

// The kinds of change that run save scripts.
bool RunsScripts(std::int32_t type) noexcept { return type == 16 || type == 1 || type == 4; }

} // namespace

CStateChangeScriptOp::CStateChangeScriptOp(const plat::IClock& clock, IProtectedAppEnumerator* enumerator)
    : CAsyncScriptOp(clock), m_clock(clock), m_enumerator(enumerator)
{
}

CStateChangeScriptOp::~CStateChangeScriptOp() { ReleaseStateChangeInstance(); }

HRESULT CStateChangeScriptOp::SetStateChangeInstance(IStateChangeInstance* instance)
{
    std::lock_guard lock(m_mutex);
    if (m_pending) ThrowSanityFailureA(QX_HERE, "Invalid call sequence");
    CComPtr<IStream> stream;
    const HRESULT hr =
        plat::CoMarshalInterThreadInterfaceInStream(IStateChangeInstance::kIID, instance, stream.Receive());
    if (FAILED(hr)) ThrowHResultA(QX_HERE, hr, "CoMarshalInterThreadInterfaceInStream failed");
    m_pending = std::move(stream);
    return hr;
}

void CStateChangeScriptOp::ReleaseStateChangeInstance() noexcept
{
    CComPtr<IStream> pending;
    {
        std::lock_guard lock(m_mutex);
        pending = std::move(m_pending);
    }
}

HRESULT CStateChangeScriptOp::SetScripts(const ScriptList* scripts)
{
    CTraceScope trace(u"CStateChangeScriptOp::SetScripts");
    if (scripts == nullptr) return S_OK;
    if (const HRESULT hr = CAsyncScriptOp::SetScripts(scripts); FAILED(hr)) return hr;
    for (const auto& script : *scripts) {
        if (!script) continue;
        if (const auto* document = dynamic_cast<const CDocumentScript*>(script.get())) {
            Log(qxlog::Info(), u"Added script for App = {0:%s}", document->GetAppFriendlyName());
            Log(qxlog::Debug(), u"Save script name = {0:%s}, restore script name = {1:%s}", document->GetScriptName(),
                document->GetRestoreScript().GetScriptName());
        } else {
            Log(qxlog::Info(), u"Added state-change script {0:%s}", script->GetScriptName());
        }
    }
    return S_OK;
}

HRESULT CStateChangeScriptOp::Run()
{
    std::lock_guard run(RunLock());
    CComPtr<IStream> pending;
    {
        std::lock_guard lock(m_mutex);
        pending = std::move(m_pending);
    }
    try {
        if (!pending) ThrowSanityFailureA(QX_HERE, "Invalid call sequence");
        CComPtr<IStateChangeInstance> instance;
        const HRESULT unmarshalled =
            plat::CoGetInterfaceAndReleaseStream(pending.Detach(), IStateChangeInstance::kIID, instance.ReceiveVoid());
        if (FAILED(unmarshalled)) ThrowHResultA(QX_HERE, unmarshalled, "CoGetInterfaceAndReleaseStream failed");
        std::int32_t state = 0;
        if (const HRESULT hr = instance->get_NewState(&state); FAILED(hr)) {
            LogHResult(QX_HERE, hr, u"get_NewState failed.");
            return hr;
        }
        // Forced shutdowns, resumes, logons and logoffs run no save script.
        if (!RunsScripts(state)) return S_OK;
        return RunAppProtScripts(instance.Get(), state);
    } catch (...) {
        const HRESULT hr = ResultOfCaughtException(kOpLoggerName);
        try {
            ReleaseNamedItems();
        } catch (...) {
        }
        return hr;
    }
}

HRESULT CStateChangeScriptOp::RunAppProtScripts(IStateChangeInstance* instance, std::int32_t type)
{
    GUID guid;
    if (const HRESULT hr = plat::CoCreateGuid(&guid); FAILED(hr)) ThrowHResultA(QX_HERE, hr, "Failed to generate guid");
    CInternalDocumentStore store(guid, &m_clock);
    CComPtr<IDocumentStore> storeObject;
    HRESULT hr = store.SetStateChangeInstance(instance);
    if (SUCCEEDED(hr)) hr = store.CreateDocumentStoreCOMObject(storeObject.Receive());
    if (FAILED(hr)) {
        LogHResult(QX_HERE, hr, u"Failed to create the document store.");
        return hr;
    }

    // The automation library's classes answer only while they are registered.
    if (const HRESULT registered = RegisterOrvandelClasses(); FAILED(registered))
        LogHResult(QX_HERE, registered, u"The desktop automation classes could not be added.");
    CComPtr<ILogonSession> session;
    const HRESULT sessionResult = plat::CoCreateInstance(CLSID_LogonSession, CLSCTX_ALL, session);
    if (FAILED(sessionResult)) LogHResult(QX_HERE, sessionResult, u"Failed to create the session object.");

    GetRunner().ClearError();
    for (const auto& script : SnapshotScripts()) {
        if (!script) ThrowSanityFailureA(QX_HERE, "Null pScript in collection");
        bool failed = false;
        if (auto* document = dynamic_cast<CDocumentScript*>(script.get())) {
            if (!document->ShouldRunForStateChange(type)) continue;
            const std::set<DWORD> processes =
                m_enumerator ? document->GetProtectedProcIDs(*m_enumerator) : document->GetProtectedProcIDs();
            for (const DWORD processId : processes) {
                // Every record saved by this run carries the application and the script.
                std::u16string imageName, imagePath;
                if (const auto record = plat::sec::GetProcessTable()->Find(processId)) {
                    imageName = record->imageName;
                    imagePath = record->imagePath;
                }
                store.SetCurrentAppInfo(imageName, document->GetAppFriendlyName(), imagePath);
                store.SetCurrentScript(*document);
                if (RunOnce(*document, storeObject.Get(), session.Get(), processId)) {
                    failed = true;
                    break;
                }
            }
        } else if (const auto* plain = dynamic_cast<const CStateChangeScript*>(script.get())) {
            if ((static_cast<std::uint32_t>(plain->GetStateChangeTypes()) & static_cast<std::uint32_t>(type)) == 0)
                continue;
            Log(qxlog::Warn(),
                u"Script '{0:%s}' is a state-change script, not an application-protection script: it runs once, "
                u"without a process",
                plain->GetScriptName());
            CDocumentScript asDocument;
            asDocument.SetScriptName(plain->GetScriptName());
            store.SetCurrentAppInfo({}, {}, {});
            store.SetCurrentScript(asDocument);
            failed = RunOnce(*plain, storeObject.Get(), session.Get(), std::nullopt);
        } else {
            Log(qxlog::Warn(), u"Script '{0:%s}' is neither an application-protection nor a state-change script; skipped", script->GetScriptName());
            continue;
        }
        if (failed) RecordVeto(script->GetScriptName(), storeObject.Get());
        if (ErrorFlag()) break;
    }
    ReleaseNamedItems();
    return sessionResult;
}

bool CStateChangeScriptOp::RunOnce(const CScript& script, IDocumentStore* store, ILogonSession* session,
                                   std::optional<DWORD> processId)
{
    CScriptRunner& runner = GetRunner();
    ReleaseNamedItems();
    runner.AddNamedItem(kStoreItem, store);
    if (session != nullptr) {
        runner.AddNamedItem(kSessionItem, session);
        if (processId) {
            CComPtr<IOSProcess> process;
            session->FindProcessByPID(*processId, process.Receive());
            if (process) runner.AddNamedItem(kProcessItem, process.Get());
        }
    }
    runner.RunScript(&script);
    return runner.HasError();
}

void CStateChangeScriptOp::RecordVeto(const std::u16string& scriptName, IDocumentStore* store)
{
    std::u16string source, description;
    std::uint32_t line = 0;
    std::int32_t character = 0;
    GetRunner().GetErrorInfo(source, description, line, character);
    {
        std::lock_guard lock(m_mutex);
        m_errorScriptName = scriptName;
        m_errorSource = source;
        m_errorDescription = description;
        m_errorLine = line;
        m_errorCharacter = character;
        m_hasError = true;
    }
    if (const HRESULT hr = store->VetoTransition(); FAILED(hr))
        LogHResult(QX_HERE, hr, u"Failed to veto state transition after script error!");
}

bool CStateChangeScriptOp::ErrorFlag() const
{
    std::lock_guard lock(m_mutex);
    return m_hasError;
}

HRESULT CStateChangeScriptOp::ClearError()
{
    std::lock_guard lock(m_mutex);
    m_hasError = false;
    return S_OK;
}

HRESULT CStateChangeScriptOp::HasError(VARIANT_BOOL* hasError) const
{
    if (hasError == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    *hasError = m_hasError ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT CStateChangeScriptOp::GetErrorInfo(BSTR* scriptName, BSTR* source, BSTR* description, ULONG* line,
                                           LONG* character) const
{
    if (line == nullptr || character == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    if (scriptName != nullptr) *scriptName = BSTR(m_errorScriptName);
    if (source != nullptr) *source = BSTR(m_errorSource);
    if (description != nullptr) *description = BSTR(m_errorDescription);
    *line = m_errorLine;
    *character = m_errorCharacter;
    return S_OK;
}
