#pragma once
// The session agent's object (KestrovaSession's KestrovaQXSession), through which
// the service acts inside a user's session. The schema beside it
// (interfaces/KestrovaQXSession.capnp) carries it across processes; link
// kqx_sessions_interfaces and call RegisterKestrovaQXSessionInterface once.
// Saved-document listing (GetSavedDocuments) and the unused slots do not cross:
// their proxies answer E_NOTIMPL.
#include <cstdint>
#include <memory>

#include "platform/base/WinTypes.h"
#include "platform/com/Bstr.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"

inline constexpr CLSID CLSID_KestrovaQXSession = MakeGuid("E2E7AC6D-D443-4EB6-912A-864D0B929E43");

struct IKestrovaQXSession : IUnknown {
    static constexpr IID kIID = MakeGuid("FC2B5AC8-6A03-4D7F-96BB-C389E8D6F3BE");
    using Base = IUnknown;
    virtual HRESULT NoOpA() = 0;
    virtual HRESULT NoOpB() = 0;
    virtual HRESULT FreeBuffer(void* buffer) = 0;
    virtual HRESULT NotImplementedA() = 0;
    virtual HRESULT Ping() = 0;
    virtual HRESULT Quit() = 0;
    virtual HRESULT SetSessionNotify(IUnknown* service) = 0;
    virtual HRESULT OnConfigurationChanged(IUnknown* scripts) = 0;
    virtual HRESULT OnStateChange(IUnknown* instance) = 0;
    virtual HRESULT GetLastDocumentSaveTime(std::int32_t* found, FILETIME* time) = 0;
    virtual HRESULT GetSavedDocuments(IUnknown** documents) = 0;
    virtual HRESULT NotImplementedB(IUnknown* instance, void** out) = 0;
    virtual HRESULT RestoreSavedDocument(IUnknown* document) = 0;
    virtual HRESULT NotImplementedC(void* pointer) = 0;
    virtual HRESULT SetShowTBNI(std::int32_t show) = 0;
    virtual HRESULT SetUsername(const BSTR& name) = 0;
    virtual HRESULT RequestSessionWakeSetting(std::int16_t keyboard, std::int16_t mouse, std::int16_t nic1,
                                              std::int16_t nic2, std::int16_t nic3,
                                              std::unique_ptr<SAFEARRAY>* deviceIds) = 0;
    virtual HRESULT GetDocStorePath(BSTR* path) = 0;
};

// Tells the remoting layer the interface's proxy and stub (once per process).
void RegisterKestrovaQXSessionInterface();
