#pragma once
// The service's COM object: how the session agents, the status window, the
// notification-area program, the property page and administrative tools reach
// the service. It keeps no state; every method checks its caller and forwards to
// the service's managers (IServiceBackend).
//
// Windows would check callers with its call security; here each method asks
// CoGetCallContext and refuses with E_ACCESSDENIED (logged with the caller's uid
// and pid):
//   IClientCommands                                   an administrator
//   GetSessionDocStatus                               the session's user, or an administrator
//   SetOverrideBrindle                                a user with a session, or an administrator
//   SetQXSession                                      the agent itself, in that session, as its user
//   OnStateChangeComplete, OnDisplayStateChange,
//   OnUserActivity, SaveException                     the session's registered agent
//   OnUserLogin, OnUserLogout, OnSessionChange,
//   Add/RemoveStateChangeNotifier                     a user with a session
// A login or logout notice names the user the service records for the calling
// process's session, not the names the caller gives; AddStateChangeNotifier
// answers E_POINTER for a null object and E_NOINTERFACE for one that is no
// IStateChangeQuery, and otherwise what the session proxy answers.
//   every other reader                                anyone
// A call from inside the service's own process has no call context and is allowed.
#include <memory>

#include "common/QXLog.h"
#include "kestrovaqx/service/com/ServiceBackend.h"
#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"
#include "kestrovaqx/sessions/SessionDirectory.h"
#include "platform/com/ClassTable.h"
#include "platform/com/DispatchImpl.h"

inline constexpr const char16_t* kKestrovaQXServiceProgId = u"KestrovaQX.KestrovaQXService.1";

class CKestrovaQXService final : public plat::CDispatchImpl<IClientCommands, ISupportErrorInfo, IVrexProperties,
                                                            ISessionNotify, IClientStatus, IPSTDetectorCallback> {
    QX_CLASS_LOGGER("KestrovaQX.KestrovaQXService")

public:
    CKestrovaQXService(std::shared_ptr<IServiceBackend> backend, std::shared_ptr<const ISessionDirectory> sessions);

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

    // IVrexProperties
    HRESULT GetProfile(std::vector<std::uint8_t>* blob) override;
    HRESULT IsProfileEnabled(std::int32_t* enabled) override;
    HRESULT IsOverrideAllowed(std::int32_t* allowed) override;
    HRESULT GetOverrideBrindle(std::int32_t* value) override;
    HRESULT SetOverrideBrindle(std::int32_t value) override;

    // ISessionNotify
    HRESULT OnUserLogin(const BSTR& user, const BSTR& domain) override;
    HRESULT OnUserLogout(const BSTR& user, const BSTR& domain) override;
    HRESULT OnSessionChange(std::int32_t event, const BSTR& user, const BSTR& domain) override;
    HRESULT SetQXSession(IUnknown* agent, DWORD sessionId, DWORD processId, const BSTR& name1, const BSTR& name2) override;
    HRESULT OnStateChangeComplete(DWORD sessionId) override;
    HRESULT OnSaveDocumentsComplete(std::int32_t value) override;
    HRESULT ReservedNotify() override;
    HRESULT OnDisplayStateChange(std::int32_t state) override;
    HRESULT OnUserActivity() override;
    HRESULT AddStateChangeNotifier(IUnknown* notifier) override;
    HRESULT RemoveStateChangeNotifier(IUnknown* notifier) override;
    HRESULT SaveException(DWORD sessionId, std::int32_t code, const BSTR& user, const BSTR& description) override;

    // IClientStatus
    HRESULT GetConnectionInfo(ConnectionRecordBytes* record) override;
    HRESULT GetClientInfo(PlatformDescriptionBytes* description) override;
    HRESULT GetClientStatus(ClientStatusBytes* status) override;
    HRESULT GetReserved(ReservedBytes* buffer) override;
    HRESULT GetMonitorSettings(std::int32_t* enabled, MonitorSettingsBytes* record) override;
    HRESULT GetTraceLogSettings(TraceLogSettingsBytes* record) override;
    HRESULT GetAppProtInfo(std::int32_t* id, std::int32_t* enabled, std::int32_t* error) override;
    HRESULT IsWOLProxy(std::int32_t* proxy) override;
    HRESULT GetSessionDocStatus(DWORD sessionId, std::int32_t* value1, std::int32_t* value2, BSTR* folder) override;

    // IPSTDetectorCallback
    HRESULT Notify1(std::int32_t value) override;
    HRESULT Notify2(std::int32_t value) override;
    HRESULT Notify3(std::int32_t value) override;

    // IClientCommands
    HRESULT HoldConnection() override;
    HRESULT ConnectToServer(const BSTR& server, std::int32_t port) override;
    HRESULT ResumeAutoConnect() override;
    HRESULT SetLoggerLevel(const BSTR& level, const BSTR& logger) override;
    HRESULT GetLoggerLevel(const BSTR& logger, BSTR* level) override;
    HRESULT SendLogsNow() override;

private:
    enum class ECaller { Administrator, UserWithSession, UserWithSessionOrAdministrator, SessionAgent };
    // S_OK when the caller of the call being served may call `method` (always in
    // process); E_ACCESSDENIED, logged, otherwise. agentSession: the session of
    // the agent that called, for SessionAgent; -1 in process.
    HRESULT CheckCaller(const char16_t* method, ECaller rule, std::int64_t* agentSession = nullptr) const;
    HRESULT Refuse(const char16_t* method, uid_t uid, pid_t pid) const;
    // The user and domain of a login or logout notice: the service's record of
    // the calling process's session's user (in process: the names given).
    void RecordedUser(const BSTR& user, const BSTR& domain, std::u16string* recordedUser,
                      std::u16string* recordedDomain) const;
    static std::vector<plat::DispMember> Members(CKestrovaQXService* self);

    std::shared_ptr<IServiceBackend> m_backend;
    std::shared_ptr<const ISessionDirectory> m_sessions;
};

// Makes a new CKestrovaQXService per request over the given managers and sessions.
class CKestrovaQXServiceFactory final : public CUnknownImpl<IClassFactory> {
public:
    CKestrovaQXServiceFactory(std::shared_ptr<IServiceBackend> backend, std::shared_ptr<const ISessionDirectory> sessions);
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    std::shared_ptr<IServiceBackend> m_backend;
    std::shared_ptr<const ISessionDirectory> m_sessions;
};

// The account name of a uid as the service records users: LocalDomainName()\name
// from the password database, or the uid's number when it has no entry.
std::u16string AccountNameOfUid(uid_t uid);
