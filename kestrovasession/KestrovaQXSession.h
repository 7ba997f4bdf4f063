#pragma once
// CKestrovaQXSession: the object through which the service acts inside the
// user's session. The agent makes one for each registration and hands it to the
// service on its own connection, so only the service can call it. Every
// instance serves from the process's shared state (SessionAgentState.h).
#include "common/QXLog.h"
#include "kestrovaqx/sessions/KestrovaQXSessionInterface.h"
#include "kestrovasession/SessionAgentState.h"
#include "platform/com/ServerLifetime.h"

class CKestrovaQXSession final : public CUnknownImpl<IKestrovaQXSession> {
public:
    CKestrovaQXSession();
    ~CKestrovaQXSession() override;

    HRESULT NoOpA() override;
    HRESULT NoOpB() override;
    HRESULT FreeBuffer(void* buffer) override;
    HRESULT NotImplementedA() override;
    HRESULT Ping() override;
    HRESULT Quit() override;
    HRESULT SetSessionNotify(IUnknown* service) override;
    HRESULT OnConfigurationChanged(IUnknown* scripts) override;
    HRESULT OnStateChange(IUnknown* instance) override;
    HRESULT GetLastDocumentSaveTime(std::int32_t* found, FILETIME* time) override;
    HRESULT GetSavedDocuments(IUnknown** documents) override;
    HRESULT NotImplementedB(IUnknown* instance, void** out) override;
    HRESULT RestoreSavedDocument(IUnknown* document) override;
    HRESULT NotImplementedC(void* pointer) override;
    HRESULT SetShowTBNI(std::int32_t show) override;
    HRESULT SetUsername(const BSTR& name) override;
    HRESULT RequestSessionWakeSetting(std::int16_t keyboard, std::int16_t mouse, std::int16_t nic1, std::int16_t nic2,
                                      std::int16_t nic3, std::unique_ptr<SAFEARRAY>* deviceIds) override;
    HRESULT GetDocStorePath(BSTR* path) override;

private:
    plat::CServerLock m_serverLock; // the agent runs on while an instance lives
    CSessionAgentState& m_state;

    QX_CLASS_LOGGER("KestrovaSession.KestrovaQXSession")
};

// The name of a kind of power change (a _STATE_CHANGE_TYPE value) in the log.
std::u16string_view StateChangeTypeName(std::int32_t type) noexcept;

