#include "kestrovasession/KestrovaQXSession.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "common/CryptoHelper.h"
#include "common/ErrorReporting.h"
#include "kestrovaqx/config/WakeUpDeviceList.h"
#include "kestrovaqx/config/WakeUpSettings.h"
#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/window/Messages.h"
#include "zantorix/DocumentStoreHistory.h"
#include "zantorix/InternalDocumentStore.h"
#include "zantorix/RestoreDocumentScriptOp.h"
#include "zantorix/AsyncRunner.h"
#include "zantorix/StateChangeScriptOp.h"
#include "zantorix/ZantorixInterfaces.h"
#include "kestrovasession/COMObjectConverter.h"
#include "kestrovasession/StateChangeScriptListener.h"

namespace {

// Runs a method body; whatever it raises is logged and becomes E_FAIL (or
// E_OUTOFMEMORY), never an exception out of the object.
template <class F>
HRESULT Guarded(const char16_t* method, F&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const COSException& e) {
        // A raised HRESULT is the answer the caller gets.
        LogCaughtException(QX_HERE, &e, u"{0:%s} failed", std::u16string(method));
        return FAILED(e.GetCode()) ? static_cast<HRESULT>(e.GetCode()) : E_FAIL;
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"{0:%s} failed", std::u16string(method));
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr, u"{0:%s} failed", std::u16string(method));
    }
    return E_FAIL;
}

bool ChoiceOf(std::int16_t value, WakeUpChoice* choice)
{
    if (value < 0 || value > 2) return false;
    *choice = static_cast<WakeUpChoice>(value);
    return true;
}

} // namespace

std::u16string_view StateChangeTypeName(std::int32_t type) noexcept
{
    switch (type) {
    case 1: return u"Standby";
    case 2: return u"Resume from Standby";
    case 4: return u"Hibernate";
    case 8: return u"Resume from Hibernate";
    case 16: return u"Shutdown";
    case 32: return u"Resume from Shutdown";
    case 64: return u"User Logged On";
    case 128: return u"User Logged Off";
    case 256: return u"Shutdown (forced)";
    default: return u"unknown";
    }
}

CKestrovaQXSession::CKestrovaQXSession() : m_state(CSessionAgentState::Process())
{
    ++m_state.instances;
}

CKestrovaQXSession::~CKestrovaQXSession()
{
    if (--m_state.instances == 0) m_state.SetNotify(nullptr);
}

HRESULT CKestrovaQXSession::NoOpA() { return S_OK; }
HRESULT CKestrovaQXSession::NoOpB() { return S_OK; }

HRESULT CKestrovaQXSession::FreeBuffer(void* buffer)
{
    if (buffer == nullptr) return E_INVALIDARG;
    std::free(buffer);
    return S_OK;
}

HRESULT CKestrovaQXSession::NotImplementedA() { return E_NOTIMPL; }
HRESULT CKestrovaQXSession::Ping() { return S_OK; }

HRESULT CKestrovaQXSession::Quit()
{
    plat::SetLastError(0);
    const plat::window::HWND window = m_state.GetWindow();
    if (window != 0 && plat::window::PostMessageW(window, plat::window::WM_DESTROY, 0, 0)) return S_OK;
    if (const DWORD err = plat::GetLastError())
        LogOSError(QX_HERE, err, u"Call to PostMessage in order to quit KestrovaSession.exe failed.");
    return E_FAIL;
}

HRESULT CKestrovaQXSession::SetSessionNotify(IUnknown* service)
{
    if (service == nullptr) return E_INVALIDARG;
    m_state.SetNotify(nullptr);
    CComPtr<ISessionNotify> notify;
    const HRESULT hr = service->QueryInterface(ISessionNotify::kIID, notify.ReceiveVoid());
    if (SUCCEEDED(hr)) m_state.SetNotify(notify.Get());
    return hr;
}

HRESULT CKestrovaQXSession::OnConfigurationChanged(IUnknown* scripts)
{
    if (scripts == nullptr) return E_INVALIDARG;
    return Guarded(u"OnConfigurationChanged", [&]() -> HRESULT {
        CCOMObjectConverter& converter = m_state.GetConverter();
        // Both kinds replace the one operation's list: the last one pushed runs.
        auto apply = [&](auto& converted, HRESULT converterResult, const char* setScripts) {
            if (FAILED(converterResult)) {
                Log(qxlog::Error(), u"Could not initialize the script collection.");
                LogHResultA(QX_HERE, converterResult, "CCOMObjectConverter::InitFromIScriptCollection");
                return converterResult;
            }
            CAsyncScriptOp::ScriptList list;
            list.reserve(converted.size());
            for (auto& script : converted) list.emplace_back(std::move(script));
            const HRESULT hr = m_state.GetScriptOp()->SetScripts(&list);
            if (FAILED(hr)) {
                Log(qxlog::Error(), u"Could not initialize the script collection.");
                LogHResultA(QX_HERE, hr, setScripts);
            }
            return hr;
        };
        CComPtr<IStateChangeScriptCollection> stateChangeScripts;
        if (SUCCEEDED(scripts->QueryInterface(IStateChangeScriptCollection::kIID, stateChangeScripts.ReceiveVoid())) &&
            stateChangeScripts) {
            Log(qxlog::Info(), u"Got new state change script collection");
            std::vector<std::unique_ptr<CStateChangeScript>> converted;
            const HRESULT hr = converter.InitFromIScriptCollectionT(stateChangeScripts.Get(), converted);
            return apply(converted, hr, "CStateChangeScriptOp::SetScripts");
        }
        CComPtr<IDocumentScriptCollection> documentScripts;
        if (SUCCEEDED(scripts->QueryInterface(IDocumentScriptCollection::kIID, documentScripts.ReceiveVoid())) &&
            documentScripts) {
            Log(qxlog::Info(), u"Got new document script collection");
            std::vector<std::unique_ptr<CDocumentScript>> converted;
            const HRESULT hr = converter.InitFromIScriptCollectionT(documentScripts.Get(), converted);
            return apply(converted, hr, "CDocumentScriptOp::SetScripts");
        }
        return S_OK;
    });
}

HRESULT CKestrovaQXSession::OnStateChange(IUnknown* instance)
{
    CTraceScope trace(u"CKestrovaQXSession::OnStateChange");
    if (instance == nullptr) return E_INVALIDARG;
    return Guarded(u"OnStateChange", [&]() -> HRESULT {
        CComPtr<IStateChangeInstance> change;
        if (HRESULT hr = instance->QueryInterface(IStateChangeInstance::kIID, change.ReceiveVoid()); FAILED(hr))
            return hr;
        if (!change) return E_NOINTERFACE;
        const std::shared_ptr<CStateChangeScriptOp> op = m_state.GetScriptOp();
        // The operation keeps a reference to the service's own object, so a
        // script's veto is the service's to see.
        try {
            op->SetStateChangeInstance(change.Get());
        } catch (const COSException& e) {
            LogCaughtException(QX_HERE, &e, u"The power change cannot be handed to the scripts");
            return FAILED(e.GetCode()) ? static_cast<HRESULT>(e.GetCode()) : E_FAIL;
        }
        // From here on every way out but a started run drops the instance again,
        // so the next change is not refused as out of sequence.
        struct DropUnlessStarted {
            CStateChangeScriptOp& op;
            bool started = false;
            ~DropUnlessStarted()
            {
                if (!started) op.ReleaseStateChangeInstance();
            }
        } guard{*op};
        op->ClearError();
        std::int32_t state = 0;
        if (HRESULT hr = change->get_NewState(&state); FAILED(hr)) return hr;
        Log(qxlog::Info(), u"Session received state change notification that state is changing to {0:%s}",
            std::u16string(StateChangeTypeName(state)));

        auto listener = std::make_unique<CStateChangeScriptListener>(m_state.GetNotify().Get(), op, m_state);
        auto runner = std::make_unique<CAsyncRunner>(true);
        runner->AttachListener(listener.release());
        runner->Start(op.get());
        // A started runner frees itself (and the listener) on its thread.
        runner.release();
        guard.started = true;
        return S_OK;
    });
}

HRESULT CKestrovaQXSession::GetLastDocumentSaveTime(std::int32_t* found, FILETIME* time)
{
    if (found == nullptr || time == nullptr) return E_POINTER;
    return Guarded(u"GetLastDocumentSaveTime", [&] {
        // Read afresh: the stores a save made since the last reading (an idle
        // suspend's rescue) are what the notification-area program asks about.
        CDocumentStoreHistory& history = CDocumentStoreHistory::GetInstance();
        history.Refresh();
        FILETIME newest = 0;
        const bool any = history.GetLastDocumentSaveTime(newest);
        *found = any ? 1 : 0;
        *time = newest;
        return S_OK;
    });
}

HRESULT CKestrovaQXSession::GetSavedDocuments(IUnknown** documents)
{
    Log(qxlog::Info(), u"GetSavedDocuments called");
    if (documents == nullptr) return E_POINTER;
    *documents = nullptr;
    return Guarded(u"GetSavedDocuments", [&] {
        CDocumentStoreHistory& history = CDocumentStoreHistory::GetInstance();
        history.Refresh();
        ISavedDocumentCollection* collection = nullptr;
        const HRESULT hr = history.CreateSavedDocumentCollectionCOMObject(&collection);
        if (FAILED(hr)) {
            Log(qxlog::Error(), u"Could not create saved document collection. Error code = 0x{0:%x}",
                static_cast<std::uint32_t>(hr));
            return hr;
        }
        *documents = collection;
        return hr;
    });
}

HRESULT CKestrovaQXSession::NotImplementedB(IUnknown* instance, void** out)
{
    if (out == nullptr) return E_POINTER;
    if (instance == nullptr) return E_NOTIMPL;
    CComPtr<IStateChangeInstance> change;
    const HRESULT hr = instance->QueryInterface(IStateChangeInstance::kIID, change.ReceiveVoid());
    return FAILED(hr) ? hr : E_NOTIMPL;
}

HRESULT CKestrovaQXSession::RestoreSavedDocument(IUnknown* document)
{
    if (document == nullptr) return E_POINTER;
    return Guarded(u"RestoreSavedDocument", [&]() -> HRESULT {
        CComPtr<ISavedDocument> saved;
        if (HRESULT hr = document->QueryInterface(ISavedDocument::kIID, saved.ReceiveVoid()); FAILED(hr)) return hr;
        struct Field {
            HRESULT (ISavedDocument::*get)(BSTR*);
            const char16_t* warning;
            std::u16string value;
        } fields[] = {
            {&ISavedDocument::get_AppExeName, u"ISavedDocument::get_AppExeName failed with hr = 0x{0:%x}", {}},
            {&ISavedDocument::get_AppFriendlyName, u"ISavedDocument::get_AppFriendlyName failed with hr = 0x{0:%x}", {}},
            {&ISavedDocument::get_Name, u"ISavedDocument::get_Name failed with hr = 0x{0:%x}", {}},
            {&ISavedDocument::get_OriginalPath, u"ISavedDocument::get_OriginalPath failed with hr = 0x{0:%x}", {}},
            {&ISavedDocument::get_TempPath, u"ISavedDocument::get_TempPath failed with hr = 0x{0:%x}", {}},
        };
        for (Field& f : fields) {
            BSTR value;
            const HRESULT hr = ((*saved).*(f.get))(&value);
            if (FAILED(hr)) {
                Log(qxlog::Warn(), f.warning, static_cast<std::uint32_t>(hr));
                f.value = u"unknown";
            } else {
                f.value = value.Str();
            }
        }
        Log(qxlog::Info(),
            u"RestoreSavedDocument called with Document Name = {0:%s}, App = {1:%s} ({2:%s}), Original Path = {3:%s}, "
            u"Temp Path = {4:%s}",
            fields[2].value, fields[0].value, fields[1].value, fields[3].value, fields[4].value);

        CRestoreDocumentScriptOp op;
        op.SetSavedDocument(saved.Get());
        CScript& restore = op.GetSavedDocument().GetScript().GetRestoreScript();
        // The configuration manager stores each script under the hash of its name.
        CScript file;
        file.SetScriptName(CCryptoHelper().HashString(restore.GetScriptName()));
        const std::u16string folder = m_state.collaborators.scriptsDir();
        if (restore.GetScriptName().empty() || !file.LoadTextFromDirectory(folder)) {
            Log(qxlog::Error(), u"Failed to load text of restore script. Name = {0:%s}, Dir = {1:%s}",
                restore.GetScriptName(), folder);
            return E_FAIL;
        }
        restore.SetText(file.GetText());
        op.Run(); // its own result is recorded by the operation, not passed on
        return S_OK;
    });
}

HRESULT CKestrovaQXSession::NotImplementedC(void* pointer) { return pointer == nullptr ? E_POINTER : E_NOTIMPL; }

HRESULT CKestrovaQXSession::SetShowTBNI(std::int32_t show)
{
    // The agent's one launcher starts the program once per change of the
    // setting, one start at a time (TbniLauncher.h).
    return Guarded(u"SetShowTBNI", [&] { return m_state.Tray().SetShow(show != 0); });
}

HRESULT CKestrovaQXSession::SetUsername(const BSTR& name)
{
    m_state.SetUserName(name.Str());
    return S_OK;
}

HRESULT CKestrovaQXSession::RequestSessionWakeSetting(std::int16_t keyboard, std::int16_t mouse, std::int16_t nic1,
                                                      std::int16_t nic2, std::int16_t nic3,
                                                      std::unique_ptr<SAFEARRAY>* deviceIds)
{
    if (deviceIds == nullptr) return E_POINTER;
    CWakeUpSettings settings;
    if (!ChoiceOf(keyboard, &settings.WakeByKeyboard) || !ChoiceOf(mouse, &settings.WakeByMouse) ||
        !ChoiceOf(nic1, &settings.SetNIC1) || !ChoiceOf(nic2, &settings.SetNIC2) || !ChoiceOf(nic3, &settings.SetNIC3))
        return E_INVALIDARG;
    return Guarded(u"RequestSessionWakeSetting", [&] {
        CWakeUpDeviceList list;
        m_state.collaborators.enforceWake(settings, list);
        std::set<std::u16string> configured;
        for (const CWakeUpDevice& device : list)
            if (device.State == WakeUpDeviceState::Configured) configured.insert(device.DeviceId);
        auto array = plat::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(configured.size()));
        if (!array) return E_OUTOFMEMORY;
        LONG index = 0;
        for (const auto& id : configured) {
            if (HRESULT hr = array->PutElement(index++, VARIANT::FromBstr(BSTR(id))); FAILED(hr)) return hr;
        }
        *deviceIds = std::move(array);
        return list.HasFailures() ? E_FAIL : S_OK;
    });
}

HRESULT CKestrovaQXSession::GetDocStorePath(BSTR* path)
{
    if (path == nullptr) return E_POINTER;
    return Guarded(u"GetDocStorePath", [&] {
        std::u16string folder;
        CInternalDocumentStore::GetBaseDirectory(folder);
        *path = BSTR(folder);
        return S_OK;
    });
}
