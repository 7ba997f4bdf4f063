#include "kestrovaqx/service/com/KestrovaQXService.h"

#include <pwd.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/ErrorReporting.h"
#include "common/StringHelpers.h"
#include "kestrovaqx/Store/EventTypes.h"
#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "platform/base/Clock.h"
#include "platform/base/Text.h"
#include "platform/com/remote/CallContext.h"
#include "platform/identity/ProcessTable.h"

namespace {

// Runs a method's body; nothing thrown leaves the object.
template <class F>
HRESULT Guarded(F&& body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e);
        return E_FAIL;
    } catch (...) {
        return E_FAIL;
    }
}

// A notice: S_OK whatever the managers do.
template <class F>
HRESULT Notice(F&& body) noexcept
{
    Guarded([&] {
        body();
        return S_OK;
    });
    return S_OK;
}

const char16_t* SessionEventName(std::int32_t event)
{
    static constexpr const char16_t* kNames[] = {u"WTS_CONSOLE_CONNECT", u"WTS_CONSOLE_DISCONNECT",
                                                 u"WTS_REMOTE_CONNECT",  u"WTS_REMOTE_DISCONNECT",
                                                 u"WTS_SESSION_LOGON",   u"WTS_SESSION_LOGOFF",
                                                 u"WTS_SESSION_LOCK",    u"WTS_SESSION_UNLOCK"};
    if (event >= 1 && event <= 8) return kNames[event - 1];
    return u"***Error****";
}

} // namespace

namespace {

// The name of a uid's account, or its number when it has none.
std::u16string UserNameOfUid(uid_t uid)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    std::string name;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        name = found->pw_name;
    else
        name = std::to_string(uid);
    return plat::Utf8ToUtf16(name);
}

// The share of the log that a session's notice counts against: its agent gives
// one at each log-on and log-off, so it is bounded per session of the caller's
// process, and a user with several sessions is heard for each. A process in no
// session counts against its uid.
qxlog::LineShare NoticeShare(const ISessionDirectory& sessions)
{
    plat::RemoteCallContext context;
    DWORD session = 0;
    if (SUCCEEDED(plat::CoGetCallContext(&context)) && sessions.SessionOfProcess(context.pid, &session))
        return qxlog::LineShare::CallerInSession(session);
    return qxlog::LineShare::Caller();
}

} // namespace

std::u16string AccountNameOfUid(uid_t uid)
{
    return plat::sec::LocalDomainName() + u"\\" + UserNameOfUid(uid);
}

CKestrovaQXService::CKestrovaQXService(std::shared_ptr<IServiceBackend> backend,
                                       std::shared_ptr<const ISessionDirectory> sessions)
    : CDispatchImpl(Members(this)), m_backend(std::move(backend)), m_sessions(std::move(sessions))
{
}

std::vector<plat::DispMember> CKestrovaQXService::Members(CKestrovaQXService* self)
{
    auto text = [](plat::CDispArgs& args, std::size_t i, BSTR& out) -> HRESULT {
        VARIANT v;
        if (HRESULT hr = args.Get(i, VT_BSTR, v); FAILED(hr)) return hr;
        out = v.BstrVal();
        return S_OK;
    };
    return {
        {u"HoldConnection", DISPID_HoldConnection, DISPATCH_METHOD, 0, 0,
         [self](plat::CDispArgs&) -> plat::DispResult { return self->HoldConnection(); }},
        {u"ConnectToServer", DISPID_ConnectToServer, DISPATCH_METHOD, 2, 0,
         [self, text](plat::CDispArgs& args) -> plat::DispResult {
             BSTR server;
             VARIANT port;
             if (HRESULT hr = text(args, 0, server); FAILED(hr)) return hr;
             if (HRESULT hr = args.Get(1, VT_I4, port); FAILED(hr)) return hr;
             return self->ConnectToServer(server, static_cast<std::int32_t>(port.IntVal()));
         }},
        {u"ResumeAutoConnect", DISPID_ResumeAutoConnect, DISPATCH_METHOD, 0, 0,
         [self](plat::CDispArgs&) -> plat::DispResult { return self->ResumeAutoConnect(); }},
        {u"SetLoggerLevel", DISPID_SetLoggerLevel, DISPATCH_METHOD, 2, 0,
         [self, text](plat::CDispArgs& args) -> plat::DispResult {
             BSTR level, logger;
             if (HRESULT hr = text(args, 0, level); FAILED(hr)) return hr;
             if (HRESULT hr = text(args, 1, logger); FAILED(hr)) return hr;
             return self->SetLoggerLevel(level, logger);
         }},
        {u"GetLoggerLevel", DISPID_GetLoggerLevel, DISPATCH_METHOD, 1, 0,
         [self, text](plat::CDispArgs& args) -> plat::DispResult {
             BSTR logger, level;
             if (HRESULT hr = text(args, 0, logger); FAILED(hr)) return hr;
             if (HRESULT hr = self->GetLoggerLevel(logger, &level); FAILED(hr)) return hr;
             return VARIANT::FromBstr(level);
         }},
        {u"SendLogsNow", DISPID_SendLogsNow, DISPATCH_METHOD, 0, 0,
         [self](plat::CDispArgs&) -> plat::DispResult { return self->SendLogsNow(); }},
    };
}

HRESULT CKestrovaQXService::Refuse(const char16_t* method, uid_t uid, pid_t pid) const
{
    Log(qxlog::Warn(), u"{0:%s} refused to the process {1:%d} of uid {2:%u}", std::u16string(method),
        static_cast<std::int32_t>(pid), static_cast<std::uint32_t>(uid));
    return E_ACCESSDENIED;
}

HRESULT CKestrovaQXService::CheckCaller(const char16_t* method, ECaller rule, std::int64_t* agentSession) const
{
    if (agentSession) *agentSession = -1;
    plat::RemoteCallContext context;
    if (FAILED(plat::CoGetCallContext(&context))) return S_OK; // the service's own call
    const bool admin = context.IsAdministrator();
    switch (rule) {
    case ECaller::Administrator:
        if (admin) return S_OK;
        break;
    case ECaller::UserWithSessionOrAdministrator:
        if (admin || m_sessions->HasSession(context.uid)) return S_OK;
        break;
    case ECaller::UserWithSession:
        if (m_sessions->HasSession(context.uid)) return S_OK;
        break;
    case ECaller::SessionAgent: {
        DWORD session = 0;
        pid_t agent = 0;
        if (m_sessions->SessionOfProcess(context.pid, &session) && m_sessions->AgentOfSession(session, &agent) &&
            agent == context.pid) {
            if (agentSession) *agentSession = session;
            return S_OK;
        }
        break;
    }
    }
    return Refuse(method, context.uid, context.pid);
}

HRESULT CKestrovaQXService::InterfaceSupportsErrorInfo(REFIID iid)
{
    return (iid == IVrexProperties::kIID || iid == ISessionNotify::kIID || iid == IClientStatus::kIID ||
            iid == IPSTDetectorCallback::kIID)
               ? S_OK
               : S_FALSE;
}

// ---------------------------------------------------------------------------
// IVrexProperties

HRESULT CKestrovaQXService::GetProfile(std::vector<std::uint8_t>* blob)
{
    CTraceScope trace(u"CKestrovaQXService::GetProfile");
    if (blob == nullptr) return E_POINTER;
    return Guarded([&] {
        *blob = m_backend->GetProfileBlob();
        return S_OK;
    });
}

HRESULT CKestrovaQXService::IsProfileEnabled(std::int32_t* enabled)
{
    if (enabled == nullptr) return E_POINTER;
    return Guarded([&] {
        *enabled = m_backend->IsProfileEnabled() ? 1 : 0;
        return S_OK;
    });
}

HRESULT CKestrovaQXService::IsOverrideAllowed(std::int32_t* allowed)
{
    if (allowed == nullptr) return E_POINTER;
    return Guarded([&] {
        *allowed = m_backend->IsOverrideAllowed() ? 1 : 0;
        return S_OK;
    });
}

HRESULT CKestrovaQXService::GetOverrideBrindle(std::int32_t* value)
{
    if (value == nullptr) return E_POINTER;
    try {
        *value = m_backend->GetOverrideBrindle() ? 1 : 0;
        return S_OK;
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Failed to get over-ride Brindle setting.");
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr, u"Failed to get over-ride Brindle setting.");
    }
    return E_FAIL;
}

HRESULT CKestrovaQXService::SetOverrideBrindle(std::int32_t value)
{
    if (HRESULT hr = CheckCaller(u"SetOverrideBrindle", ECaller::UserWithSessionOrAdministrator); FAILED(hr)) return hr;
    try {
        m_backend->SetOverrideBrindle(value != 0);
        return S_OK;
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Failed to set the ignore Brindle setting");
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr, u"Failed to set the ignore Brindle setting");
    }
    return E_FAIL;
}

// ---------------------------------------------------------------------------
// ISessionNotify

void CKestrovaQXService::RecordedUser(const BSTR& user, const BSTR& domain, std::u16string* recordedUser,
                                      std::u16string* recordedDomain) const
{
    plat::RemoteCallContext context;
    if (FAILED(plat::CoGetCallContext(&context))) {
        *recordedUser = user.Str();
        *recordedDomain = domain.Str();
        return;
    }
    // A process speaks for its session's user, whatever names it gives; one in no
    // session for its own uid.
    uid_t uid = context.uid;
    DWORD session = 0;
    uid_t sessionUser = 0;
    if (m_sessions->SessionOfProcess(context.pid, &session) && m_sessions->UserOfSession(session, &sessionUser))
        uid = sessionUser;
    *recordedUser = UserNameOfUid(uid);
    *recordedDomain = plat::sec::LocalDomainName();
}

HRESULT CKestrovaQXService::OnUserLogin(const BSTR& user, const BSTR& domain)
{
    if (HRESULT hr = CheckCaller(u"OnUserLogin", ECaller::UserWithSession); FAILED(hr)) return hr;
    const qxlog::CLineShareScope share(NoticeShare(*m_sessions));
    return Notice([&] {
        std::u16string name, domainName;
        RecordedUser(user, domain, &name, &domainName);
        Log(qxlog::Info(), u"Session notified us of user login for user={0:%s} of domain={1:%s}", name, domainName);
        m_backend->OnUserLogin(name, domainName);
    });
}

HRESULT CKestrovaQXService::OnUserLogout(const BSTR& user, const BSTR& domain)
{
    if (HRESULT hr = CheckCaller(u"OnUserLogout", ECaller::UserWithSession); FAILED(hr)) return hr;
    const qxlog::CLineShareScope share(NoticeShare(*m_sessions));
    return Notice([&] {
        std::u16string name, domainName;
        RecordedUser(user, domain, &name, &domainName);
        Log(qxlog::Info(), u"Session notified us of user logout for user={0:%s} of domain={1:%s}", name, domainName);
        m_backend->OnUserLogout(name, domainName);
    });
}

HRESULT CKestrovaQXService::OnSessionChange(std::int32_t event, const BSTR& user, const BSTR& domain)
{
    if (HRESULT hr = CheckCaller(u"OnSessionChange", ECaller::UserWithSession); FAILED(hr)) return hr;
    return Notice([&] {
        Log(qxlog::Info(), u"Session notified us of {0:%s} for user={1:%s} of domain={2:%s}",
            std::u16string(SessionEventName(event)), user.Str(), domain.Str());
    });
}

HRESULT CKestrovaQXService::SetQXSession(IUnknown* agent, DWORD sessionId, DWORD processId, const BSTR&, const BSTR&)
{
    plat::RemoteCallContext context;
    if (SUCCEEDED(plat::CoGetCallContext(&context))) {
        DWORD session = 0;
        uid_t user = 0;
        const bool sameProcess = static_cast<pid_t>(processId) == context.pid;
        const bool inSession = m_sessions->SessionOfProcess(context.pid, &session) && session == sessionId;
        const bool sessionUser = m_sessions->UserOfSession(sessionId, &user) && user == context.uid;
        if (!sameProcess || !inSession || !sessionUser) return Refuse(u"SetQXSession", context.uid, context.pid);
    }
    if (agent == nullptr) return E_INVALIDARG;
    return Guarded([&] { return m_backend->SetQXSession(agent, sessionId, processId); });
}

HRESULT CKestrovaQXService::OnStateChangeComplete(DWORD sessionId)
{
    std::int64_t agentSession = -1;
    if (HRESULT hr = CheckCaller(u"OnStateChangeComplete", ECaller::SessionAgent, &agentSession); FAILED(hr)) return hr;
    if (agentSession >= 0 && agentSession != static_cast<std::int64_t>(sessionId)) {
        plat::RemoteCallContext context;
        plat::CoGetCallContext(&context);
        return Refuse(u"OnStateChangeComplete", context.uid, context.pid);
    }
    return Guarded([&] { return m_backend->OnStateChangeComplete(sessionId); });
}

HRESULT CKestrovaQXService::OnSaveDocumentsComplete(std::int32_t)
{
    return E_NOTIMPL;
}

HRESULT CKestrovaQXService::ReservedNotify()
{
    return S_OK;
}

HRESULT CKestrovaQXService::OnDisplayStateChange(std::int32_t state)
{
    if (HRESULT hr = CheckCaller(u"OnDisplayStateChange", ECaller::SessionAgent); FAILED(hr)) return hr;
    const std::int32_t monitorState = (state == 1 || state == 2) ? StateOff : state == -1 ? StateOn : StateUnknown;
    return Notice([&] { m_backend->OnDisplayStateChange(monitorState); });
}

HRESULT CKestrovaQXService::OnUserActivity()
{
    if (HRESULT hr = CheckCaller(u"OnUserActivity", ECaller::SessionAgent); FAILED(hr)) return hr;
    return Notice([&] { m_backend->OnUserActivity(); });
}

HRESULT CKestrovaQXService::AddStateChangeNotifier(IUnknown* notifier)
{
    if (HRESULT hr = CheckCaller(u"AddStateChangeNotifier", ECaller::UserWithSession); FAILED(hr)) return hr;
    // Said to the caller, not swallowed: an object that cannot be asked is never
    // kept, and an agent that thinks it registered would never be asked.
    if (notifier == nullptr) return E_POINTER;
    CComPtr<IStateChangeQuery> query;
    if (FAILED(notifier->QueryInterface(IStateChangeQuery::kIID, query.ReceiveVoid())) || !query) return E_NOINTERFACE;
    std::u16string user;
    plat::RemoteCallContext context;
    if (SUCCEEDED(plat::CoGetCallContext(&context))) user = AccountNameOfUid(context.uid);
    return Guarded([&] { return m_backend->AddStateChangeNotifier(notifier, user); });
}

HRESULT CKestrovaQXService::RemoveStateChangeNotifier(IUnknown* notifier)
{
    if (HRESULT hr = CheckCaller(u"RemoveStateChangeNotifier", ECaller::UserWithSession); FAILED(hr)) return hr;
    return Notice([&] { m_backend->RemoveStateChangeNotifier(notifier); });
}

HRESULT CKestrovaQXService::SaveException(DWORD, std::int32_t code, const BSTR& user, const BSTR& description)
{
    std::int64_t agentSession = -1;
    if (HRESULT hr = CheckCaller(u"SaveException", ECaller::SessionAgent, &agentSession); FAILED(hr)) return hr;
    return Notice([&] {
        // An agent speaks for its own session's user, whatever name it gives.
        std::u16string recorded = user.Str();
        uid_t uid = 0;
        if (agentSession >= 0 && m_sessions->UserOfSession(static_cast<DWORD>(agentSession), &uid))
            recorded = AccountNameOfUid(uid);
        m_backend->SaveException(code, recorded, description.Str());
    });
}

// ---------------------------------------------------------------------------
// IClientStatus

HRESULT CKestrovaQXService::GetConnectionInfo(ConnectionRecordBytes* record)
{
    if (record == nullptr) return E_POINTER;
    return Guarded([&] { return m_backend->GetConnectionInfo(record); });
}

HRESULT CKestrovaQXService::GetClientInfo(PlatformDescriptionBytes* description)
{
    if (description == nullptr) return E_POINTER;
    return Guarded([&] {
        *description = m_backend->GetClientInfo();
        return S_OK;
    });
}

HRESULT CKestrovaQXService::GetClientStatus(ClientStatusBytes* status)
{
    if (status == nullptr) return E_POINTER;
    return Guarded([&] {
        *status = m_backend->GetClientStatus();
        return S_OK;
    });
}

HRESULT CKestrovaQXService::GetReserved(ReservedBytes* buffer)
{
    if (buffer != nullptr) buffer->fill(0);
    return E_NOTIMPL;
}

HRESULT CKestrovaQXService::GetMonitorSettings(std::int32_t* enabled, MonitorSettingsBytes* record)
{
    if (enabled == nullptr || record == nullptr) return E_POINTER;
    return Guarded([&] {
        m_backend->GetMonitorSettings(enabled, record);
        return S_OK;
    });
}

HRESULT CKestrovaQXService::GetTraceLogSettings(TraceLogSettingsBytes* record)
{
    if (record == nullptr) return E_POINTER;
    return Guarded([&] {
        *record = m_backend->GetTraceLogSettings();
        return S_OK;
    });
}

HRESULT CKestrovaQXService::GetAppProtInfo(std::int32_t* id, std::int32_t* enabled, std::int32_t* error)
{
    if (id == nullptr || enabled == nullptr || error == nullptr) return E_POINTER;
    return Guarded([&] {
        m_backend->GetAppProtInfo(id, enabled);
        *error = 0;
        return S_OK;
    });
}

HRESULT CKestrovaQXService::IsWOLProxy(std::int32_t* proxy)
{
    if (proxy == nullptr) return E_POINTER;
    return Guarded([&] {
        *proxy = m_backend->IsWOLProxy() ? 1 : 0;
        return S_OK;
    });
}

HRESULT CKestrovaQXService::GetSessionDocStatus(DWORD sessionId, std::int32_t* value1, std::int32_t* value2, BSTR* folder)
{
    if (value1 == nullptr || value2 == nullptr || folder == nullptr) return E_POINTER;
    // The session is the caller's word: only its own user (or an administrator)
    // learns what was rescued there.
    plat::RemoteCallContext context;
    const bool remote = SUCCEEDED(plat::CoGetCallContext(&context));
    uid_t user = 0;
    if (!m_sessions->UserOfSession(sessionId, &user)) {
        if (remote)
            Log(qxlog::Warn(), u"GetSessionDocStatus refused to the process {0:%d} of uid {1:%u}: no user is logged on in "
                               u"session {2:%u}",
                static_cast<std::int32_t>(context.pid), static_cast<std::uint32_t>(context.uid),
                static_cast<std::uint32_t>(sessionId));
        return E_INVALIDARG;
    }
    if (remote && !context.IsAdministrator() && context.uid != user)
        return Refuse(u"GetSessionDocStatus", context.uid, context.pid);
    return Guarded([&] {
        std::int32_t found = 0;
        FILETIME time = 0;
        BSTR path;
        const HRESULT hr = m_backend->GetSessionDocStatus(sessionId, &found, &time, &path);
        if (FAILED(hr)) return hr;
        // The record's second value is the save's time in seconds since 1970.
        const std::int64_t seconds = time == 0 ? 0 : plat::UnixSecondsFromFileTime(time);
        *value1 = found;
        *value2 = static_cast<std::int32_t>(std::clamp<std::int64_t>(seconds, 0, INT32_MAX));
        *folder = std::move(path);
        return S_OK;
    });
}

// ---------------------------------------------------------------------------
// IPSTDetectorCallback

HRESULT CKestrovaQXService::Notify1(std::int32_t) { return S_OK; }
HRESULT CKestrovaQXService::Notify2(std::int32_t) { return S_OK; }
HRESULT CKestrovaQXService::Notify3(std::int32_t) { return S_OK; }

// ---------------------------------------------------------------------------
// IClientCommands

HRESULT CKestrovaQXService::HoldConnection()
{
    if (HRESULT hr = CheckCaller(u"HoldConnection", ECaller::Administrator); FAILED(hr)) return hr;
    return Guarded([&] {
        m_backend->HoldConnection();
        return S_OK;
    });
}

HRESULT CKestrovaQXService::ConnectToServer(const BSTR& server, std::int32_t port)
{
    if (HRESULT hr = CheckCaller(u"ConnectToServer", ECaller::Administrator); FAILED(hr)) return hr;
    if (server.IsNull() || server.Length() == 0 || port < 1 || port > 65535) return E_INVALIDARG;
    return Guarded([&] {
        m_backend->ConnectToServer(server.Str(), port);
        return S_OK;
    });
}

HRESULT CKestrovaQXService::ResumeAutoConnect()
{
    if (HRESULT hr = CheckCaller(u"ResumeAutoConnect", ECaller::Administrator); FAILED(hr)) return hr;
    return Guarded([&] {
        m_backend->ResumeAutoConnect();
        return S_OK;
    });
}

HRESULT CKestrovaQXService::SetLoggerLevel(const BSTR& level, const BSTR& logger)
{
    if (HRESULT hr = CheckCaller(u"SetLoggerLevel", ECaller::Administrator); FAILED(hr)) return hr;
    return Guarded([&] {
        m_backend->SetLoggerLevel(level.Str(), logger.Str());
        return S_OK;
    });
}

HRESULT CKestrovaQXService::GetLoggerLevel(const BSTR& logger, BSTR* level)
{
    if (HRESULT hr = CheckCaller(u"GetLoggerLevel", ECaller::Administrator); FAILED(hr)) return hr;
    if (logger.IsNull() || level == nullptr) return E_INVALIDARG;
    return Guarded([&] {
        *level = BSTR(m_backend->GetLoggerLevel(logger.Str()));
        return S_OK;
    });
}

HRESULT CKestrovaQXService::SendLogsNow()
{
    if (HRESULT hr = CheckCaller(u"SendLogsNow", ECaller::Administrator); FAILED(hr)) return hr;
    return Guarded([&] {
        m_backend->SendLogsNow();
        return S_OK;
    });
}

// ---------------------------------------------------------------------------

CKestrovaQXServiceFactory::CKestrovaQXServiceFactory(std::shared_ptr<IServiceBackend> backend,
                                                     std::shared_ptr<const ISessionDirectory> sessions)
    : m_backend(std::move(backend)), m_sessions(std::move(sessions))
{
}

HRESULT CKestrovaQXServiceFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object)
{
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    try {
        CComPtr<CKestrovaQXService> instance = MakeComObject<CKestrovaQXService>(m_backend, m_sessions);
        return instance->QueryInterface(iid, object);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}
