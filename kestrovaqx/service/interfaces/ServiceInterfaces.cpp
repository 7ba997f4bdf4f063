#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"

#include <mutex>

#include "platform/com/remote/RemoteGlue.h"
#include "kestrovaqx/service/interfaces/ServiceInterfaces.capnp.h"
#include "platform/com/remote/ErrorInfoRemote.h"

namespace {

using namespace plat::remote::glue;
namespace kw = kqx::wire;

// ---------------------------------------------------------------------------
// Records

std::int32_t ReadInt32(const std::uint8_t* p)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                     (static_cast<std::uint32_t>(p[2]) << 16) |
                                     (static_cast<std::uint32_t>(p[3]) << 24));
}

void WriteInt32(std::uint8_t* p, std::int32_t value)
{
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A NUL-terminated text of at most `units` UTF-16 units.
std::u16string ReadUnits(const std::uint8_t* p, std::size_t units)
{
    std::u16string text;
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t c = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
        if (c == 0) break;
        text.push_back(c);
    }
    return text;
}

// ---------------------------------------------------------------------------
// Proxies

template <class Wire>
auto Req(CallSite& site)
{
    return site.Cap<Wire>();
}

class CVrexPropertiesProxy final : public CProxyFacet<IVrexProperties> {
public:
    using CProxyFacet::CProxyFacet;

    HRESULT GetProfile(std::vector<std::uint8_t>* blob) override
    {
        if (blob == nullptr) return E_POINTER;
        std::vector<std::uint8_t> out;
        const HRESULT hr = Call(
            Owner(), out, [](CallSite& site) { return Req<kw::VrexProperties>(site).getProfileRequest(); },
            [](auto& r, std::vector<std::uint8_t>& o, ConnShared&, HRESULT) {
                auto data = r.getBlob();
                o.assign(data.begin(), data.end());
            });
        if (SUCCEEDED(hr)) *blob = std::move(out);
        return hr;
    }
    HRESULT IsProfileEnabled(std::int32_t* value) override { return Get(value, &kw::VrexProperties::Client::isProfileEnabledRequest); }
    HRESULT IsOverrideAllowed(std::int32_t* value) override { return Get(value, &kw::VrexProperties::Client::isOverrideAllowedRequest); }
    HRESULT GetOverrideBrindle(std::int32_t* value) override { return Get(value, &kw::VrexProperties::Client::getOverrideBrindleRequest); }
    HRESULT SetOverrideBrindle(std::int32_t value) override
    {
        return CallHr(Owner(), [value](CallSite& site) {
            auto r = Req<kw::VrexProperties>(site).setOverrideBrindleRequest();
            r.setValue(value);
            return r;
        });
    }

private:
    template <class Method>
    HRESULT Get(std::int32_t* value, Method method)
    {
        if (value == nullptr) return E_POINTER;
        std::int32_t out = 0;
        const HRESULT hr = Call(
            Owner(), out,
            [method](CallSite& site) {
                auto cap = Req<kw::VrexProperties>(site);
                return (cap.*method)(nullptr);
            },
            [](auto& r, std::int32_t& o, ConnShared&, HRESULT) { o = r.getValue(); });
        if (SUCCEEDED(hr)) *value = out;
        return hr;
    }
};

class CSessionNotifyProxy final : public CProxyFacet<ISessionNotify> {
public:
    using CProxyFacet::CProxyFacet;

    HRESULT OnUserLogin(const BSTR& user, const BSTR& domain) override
    {
        return CallHr(Owner(), [user, domain](CallSite& site) {
            auto r = Req<kw::SessionNotify>(site).onUserLoginRequest();
            if (!user.IsNull()) r.setUser(BstrBytes(user));
            if (!domain.IsNull()) r.setDomain(BstrBytes(domain));
            return r;
        });
    }
    HRESULT OnUserLogout(const BSTR& user, const BSTR& domain) override
    {
        return CallHr(Owner(), [user, domain](CallSite& site) {
            auto r = Req<kw::SessionNotify>(site).onUserLogoutRequest();
            if (!user.IsNull()) r.setUser(BstrBytes(user));
            if (!domain.IsNull()) r.setDomain(BstrBytes(domain));
            return r;
        });
    }
    HRESULT OnSessionChange(std::int32_t event, const BSTR& user, const BSTR& domain) override
    {
        return CallHr(Owner(), [event, user, domain](CallSite& site) {
            auto r = Req<kw::SessionNotify>(site).onSessionChangeRequest();
            r.setEvent(event);
            if (!user.IsNull()) r.setUser(BstrBytes(user));
            if (!domain.IsNull()) r.setDomain(BstrBytes(domain));
            return r;
        });
    }
    HRESULT SetQXSession(IUnknown* agent, DWORD sessionId, DWORD processId, const BSTR& name1, const BSTR& name2) override
    {
        std::shared_ptr<OutRef> ref;
        if (const HRESULT hr = PrepareRef(Owner(), agent, ref); FAILED(hr)) return hr;
        return CallHr(Owner(), [ref, sessionId, processId, name1, name2](CallSite& site) {
            auto r = Req<kw::SessionNotify>(site).setQXSessionRequest();
            WriteObjRef(site.GetCore(), site.Conn(), *ref, r.initAgent());
            r.setSessionId(sessionId);
            r.setProcessId(processId);
            if (!name1.IsNull()) r.setName1(BstrBytes(name1));
            if (!name2.IsNull()) r.setName2(BstrBytes(name2));
            return r;
        });
    }
    HRESULT OnStateChangeComplete(DWORD sessionId) override
    {
        return CallHr(Owner(), [sessionId](CallSite& site) {
            auto r = Req<kw::SessionNotify>(site).onStateChangeCompleteRequest();
            r.setSessionId(sessionId);
            return r;
        });
    }
    HRESULT OnSaveDocumentsComplete(std::int32_t value) override
    {
        return CallHr(Owner(), [value](CallSite& site) {
            auto r = Req<kw::SessionNotify>(site).onSaveDocumentsCompleteRequest();
            r.setValue(value);
            return r;
        });
    }
    HRESULT ReservedNotify() override
    {
        return CallHr(Owner(), [](CallSite& site) { return Req<kw::SessionNotify>(site).reservedNotifyRequest(); });
    }
    HRESULT OnDisplayStateChange(std::int32_t state) override
    {
        return CallHr(Owner(), [state](CallSite& site) {
            auto r = Req<kw::SessionNotify>(site).onDisplayStateChangeRequest();
            r.setState(state);
            return r;
        });
    }
    HRESULT OnUserActivity() override
    {
        return CallHr(Owner(), [](CallSite& site) { return Req<kw::SessionNotify>(site).onUserActivityRequest(); });
    }
    HRESULT AddStateChangeNotifier(IUnknown* notifier) override
    {
        std::shared_ptr<OutRef> ref;
        if (const HRESULT hr = PrepareRef(Owner(), notifier, ref); FAILED(hr)) return hr;
        return CallHr(Owner(), [ref](CallSite& site) {
            auto r = Req<kw::SessionNotify>(site).addStateChangeNotifierRequest();
            WriteObjRef(site.GetCore(), site.Conn(), *ref, r.initNotifier());
            return r;
        });
    }
    HRESULT RemoveStateChangeNotifier(IUnknown* notifier) override
    {
        std::shared_ptr<OutRef> ref;
        if (const HRESULT hr = PrepareRef(Owner(), notifier, ref); FAILED(hr)) return hr;
        return CallHr(Owner(), [ref](CallSite& site) {
            auto r = Req<kw::SessionNotify>(site).removeStateChangeNotifierRequest();
            WriteObjRef(site.GetCore(), site.Conn(), *ref, r.initNotifier());
            return r;
        });
    }
    HRESULT SaveException(DWORD sessionId, std::int32_t code, const BSTR& user, const BSTR& description) override
    {
        return CallHr(Owner(), [sessionId, code, user, description](CallSite& site) {
            auto r = Req<kw::SessionNotify>(site).saveExceptionRequest();
            r.setSessionId(sessionId);
            r.setCode(code);
            if (!user.IsNull()) r.setUser(BstrBytes(user));
            if (!description.IsNull()) r.setDescription(BstrBytes(description));
            return r;
        });
    }
};

class CClientStatusProxy final : public CProxyFacet<IClientStatus> {
public:
    using CProxyFacet::CProxyFacet;

    HRESULT GetConnectionInfo(ConnectionRecordBytes* record) override
    {
        return GetRecord(record, [](CallSite& site) { return Req<kw::ClientStatus>(site).getConnectionInfoRequest(); });
    }
    HRESULT GetClientInfo(PlatformDescriptionBytes* record) override
    {
        return GetRecord(record, [](CallSite& site) { return Req<kw::ClientStatus>(site).getClientInfoRequest(); });
    }
    HRESULT GetClientStatus(ClientStatusBytes* record) override
    {
        return GetRecord(record, [](CallSite& site) { return Req<kw::ClientStatus>(site).getClientStatusRequest(); });
    }
    HRESULT GetReserved(ReservedBytes* buffer) override
    {
        const bool wanted = buffer != nullptr;
        std::pair<bool, ReservedBytes> out{};
        const HRESULT hr = Call(
            Owner(), out,
            [wanted](CallSite& site) {
                auto r = Req<kw::ClientStatus>(site).getReservedRequest();
                r.setWanted(wanted);
                return r;
            },
            [wanted](auto& r, std::pair<bool, ReservedBytes>& o, ConnShared& conn, HRESULT) {
                if (!wanted || !r.hasRecord()) return;
                ReadRecord(conn, r.getRecord(), o.second, "a reserved buffer");
                o.first = true;
            });
        // The buffer comes back whatever the method answers (it answers E_NOTIMPL).
        if (out.first) *buffer = out.second;
        return hr;
    }
    HRESULT GetMonitorSettings(std::int32_t* enabled, MonitorSettingsBytes* record) override
    {
        if (enabled == nullptr || record == nullptr) return E_POINTER;
        std::pair<std::int32_t, MonitorSettingsBytes> out{};
        const HRESULT hr = Call(
            Owner(), out, [](CallSite& site) { return Req<kw::ClientStatus>(site).getMonitorSettingsRequest(); },
            [](auto& r, std::pair<std::int32_t, MonitorSettingsBytes>& o, ConnShared& conn, HRESULT answer) {
                if (FAILED(answer)) return;
                o.first = r.getEnabled();
                ReadRecord(conn, r.getRecord(), o.second, "a monitoring record");
            });
        if (SUCCEEDED(hr)) std::tie(*enabled, *record) = out;
        return hr;
    }
    HRESULT GetTraceLogSettings(TraceLogSettingsBytes* record) override
    {
        return GetRecord(record, [](CallSite& site) { return Req<kw::ClientStatus>(site).getTraceLogSettingsRequest(); });
    }
    HRESULT GetAppProtInfo(std::int32_t* id, std::int32_t* enabled, std::int32_t* error) override
    {
        if (id == nullptr || enabled == nullptr || error == nullptr) return E_POINTER;
        std::array<std::int32_t, 3> out{};
        const HRESULT hr = Call(
            Owner(), out, [](CallSite& site) { return Req<kw::ClientStatus>(site).getAppProtInfoRequest(); },
            [](auto& r, std::array<std::int32_t, 3>& o, ConnShared&, HRESULT) {
                o = {r.getId(), r.getEnabled(), r.getError()};
            });
        if (SUCCEEDED(hr)) {
            *id = out[0];
            *enabled = out[1];
            *error = out[2];
        }
        return hr;
    }
    HRESULT IsWOLProxy(std::int32_t* value) override
    {
        if (value == nullptr) return E_POINTER;
        std::int32_t out = 0;
        const HRESULT hr = Call(
            Owner(), out, [](CallSite& site) { return Req<kw::ClientStatus>(site).isWOLProxyRequest(); },
            [](auto& r, std::int32_t& o, ConnShared&, HRESULT) { o = r.getValue(); });
        if (SUCCEEDED(hr)) *value = out;
        return hr;
    }
    HRESULT GetSessionDocStatus(DWORD sessionId, std::int32_t* value1, std::int32_t* value2, BSTR* folder) override
    {
        if (value1 == nullptr || value2 == nullptr || folder == nullptr) return E_POINTER;
        struct Out {
            std::int32_t v1 = 0, v2 = 0;
            BSTR folder;
        } out;
        const HRESULT hr = Call(
            Owner(), out,
            [sessionId](CallSite& site) {
                auto r = Req<kw::ClientStatus>(site).getSessionDocStatusRequest();
                r.setSessionId(sessionId);
                return r;
            },
            [](auto& r, Out& o, ConnShared& conn, HRESULT answer) {
                if (FAILED(answer)) return;
                o.v1 = r.getValue1();
                o.v2 = r.getValue2();
                ReadText(conn, r.hasFolder(), r.getFolder(), o.folder, "folder");
            });
        if (SUCCEEDED(hr)) {
            *value1 = out.v1;
            *value2 = out.v2;
            *folder = std::move(out.folder);
        }
        return hr;
    }

private:
    template <std::size_t N, class Build>
    HRESULT GetRecord(std::array<std::uint8_t, N>* record, Build build)
    {
        if (record == nullptr) return E_POINTER;
        std::array<std::uint8_t, N> out{};
        const HRESULT hr = Call(Owner(), out, build, [](auto& r, std::array<std::uint8_t, N>& o, ConnShared& conn, HRESULT answer) {
            if (SUCCEEDED(answer)) ReadRecord(conn, r.getRecord(), o, "a record");
        });
        if (SUCCEEDED(hr)) *record = out;
        return hr;
    }
};

class CPSTDetectorCallbackProxy final : public CProxyFacet<IPSTDetectorCallback> {
public:
    using CProxyFacet::CProxyFacet;
    HRESULT Notify1(std::int32_t value) override
    {
        return CallHr(Owner(), [value](CallSite& site) {
            auto r = Req<kw::PSTDetectorCallback>(site).notify1Request();
            r.setValue(value);
            return r;
        });
    }
    HRESULT Notify2(std::int32_t value) override
    {
        return CallHr(Owner(), [value](CallSite& site) {
            auto r = Req<kw::PSTDetectorCallback>(site).notify2Request();
            r.setValue(value);
            return r;
        });
    }
    HRESULT Notify3(std::int32_t value) override
    {
        return CallHr(Owner(), [value](CallSite& site) {
            auto r = Req<kw::PSTDetectorCallback>(site).notify3Request();
            r.setValue(value);
            return r;
        });
    }
};

class CClientCommandsProxy final : public CProxyFacet<IClientCommands> {
public:
    using CProxyFacet::CProxyFacet;

    // IDispatch does not cross processes: callers use the methods themselves.
    HRESULT GetIDsOfNames(REFIID, const char16_t* const*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

    HRESULT HoldConnection() override
    {
        return CallHr(Owner(), [](CallSite& site) { return Req<kw::ClientCommands>(site).holdConnectionRequest(); });
    }
    HRESULT ConnectToServer(const BSTR& server, std::int32_t port) override
    {
        return CallHr(Owner(), [server, port](CallSite& site) {
            auto r = Req<kw::ClientCommands>(site).connectToServerRequest();
            if (!server.IsNull()) r.setServer(BstrBytes(server));
            r.setPort(port);
            return r;
        });
    }
    HRESULT ResumeAutoConnect() override
    {
        return CallHr(Owner(), [](CallSite& site) { return Req<kw::ClientCommands>(site).resumeAutoConnectRequest(); });
    }
    HRESULT SetLoggerLevel(const BSTR& level, const BSTR& logger) override
    {
        return CallHr(Owner(), [level, logger](CallSite& site) {
            auto r = Req<kw::ClientCommands>(site).setLoggerLevelRequest();
            if (!level.IsNull()) r.setLevel(BstrBytes(level));
            if (!logger.IsNull()) r.setLogger(BstrBytes(logger));
            return r;
        });
    }
    HRESULT GetLoggerLevel(const BSTR& logger, BSTR* level) override
    {
        if (level == nullptr) return E_INVALIDARG;
        BSTR out;
        const HRESULT hr = Call(
            Owner(), out,
            [logger](CallSite& site) {
                auto r = Req<kw::ClientCommands>(site).getLoggerLevelRequest();
                if (!logger.IsNull()) r.setLogger(BstrBytes(logger));
                return r;
            },
            [](auto& r, BSTR& o, ConnShared& conn, HRESULT answer) {
                if (SUCCEEDED(answer)) ReadText(conn, r.hasLevel(), r.getLevel(), o, "level");
            });
        if (SUCCEEDED(hr)) *level = std::move(out);
        return hr;
    }
    HRESULT SendLogsNow() override
    {
        return CallHr(Owner(), [](CallSite& site) { return Req<kw::ClientCommands>(site).sendLogsNowRequest(); });
    }
};

// ---------------------------------------------------------------------------
// Stubs

#define KQX_TAKE_TEXT(method, params, field, out)                                                              \
    BSTR out;                                                                                                  \
    if (!TakeText(m_host, context, method, params.has##field(), params.get##field(), out)) return kj::READY_NOW

class CVrexPropertiesStub final : public kw::VrexProperties::Server {
public:
    explicit CVrexPropertiesStub(CStub& host) : m_host(host) {}

protected:
    kj::Promise<void> getProfile(GetProfileContext context) override
    {
        return Serve<IVrexProperties>(m_host, context, [](IVrexProperties& o) -> Filler<GetProfileContext> {
            auto blob = std::make_shared<std::vector<std::uint8_t>>();
            const HRESULT hr = o.GetProfile(blob.get());
            return [hr, blob](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                if (SUCCEEDED(hr)) results.setBlob(Bytes(blob->data(), blob->size()));
            };
        });
    }
    kj::Promise<void> isProfileEnabled(IsProfileEnabledContext context) override
    {
        return GetInt(context, &IVrexProperties::IsProfileEnabled);
    }
    kj::Promise<void> isOverrideAllowed(IsOverrideAllowedContext context) override
    {
        return GetInt(context, &IVrexProperties::IsOverrideAllowed);
    }
    kj::Promise<void> getOverrideBrindle(GetOverrideBrindleContext context) override
    {
        return GetInt(context, &IVrexProperties::GetOverrideBrindle);
    }
    kj::Promise<void> setOverrideBrindle(SetOverrideBrindleContext context) override
    {
        const std::int32_t value = context.getParams().getValue();
        return ServeHr<IVrexProperties>(m_host, context, [value](IVrexProperties& o) { return o.SetOverrideBrindle(value); });
    }

private:
    template <class Context>
    kj::Promise<void> GetInt(Context context, HRESULT (IVrexProperties::*method)(std::int32_t*))
    {
        return Serve<IVrexProperties>(m_host, context, [method](IVrexProperties& o) -> Filler<Context> {
            std::int32_t value = 0;
            const HRESULT hr = (o.*method)(&value);
            return [hr, value](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setValue(value);
            };
        });
    }

    CStub& m_host;
};

class CSessionNotifyStub final : public kw::SessionNotify::Server {
public:
    explicit CSessionNotifyStub(CStub& host) : m_host(host) {}

protected:
    kj::Promise<void> onUserLogin(OnUserLoginContext context) override
    {
        auto params = context.getParams();
        KQX_TAKE_TEXT("OnUserLogin", params, User, user);
        KQX_TAKE_TEXT("OnUserLogin", params, Domain, domain);
        return ServeHr<ISessionNotify>(m_host, context, [user, domain](ISessionNotify& o) { return o.OnUserLogin(user, domain); });
    }
    kj::Promise<void> onUserLogout(OnUserLogoutContext context) override
    {
        auto params = context.getParams();
        KQX_TAKE_TEXT("OnUserLogout", params, User, user);
        KQX_TAKE_TEXT("OnUserLogout", params, Domain, domain);
        return ServeHr<ISessionNotify>(m_host, context, [user, domain](ISessionNotify& o) { return o.OnUserLogout(user, domain); });
    }
    kj::Promise<void> onSessionChange(OnSessionChangeContext context) override
    {
        auto params = context.getParams();
        const std::int32_t event = params.getEvent();
        KQX_TAKE_TEXT("OnSessionChange", params, User, user);
        KQX_TAKE_TEXT("OnSessionChange", params, Domain, domain);
        return ServeHr<ISessionNotify>(m_host, context,
                                       [event, user, domain](ISessionNotify& o) { return o.OnSessionChange(event, user, domain); });
    }
    kj::Promise<void> setQXSession(SetQXSessionContext context) override
    {
        auto params = context.getParams();
        const DWORD sessionId = params.getSessionId();
        const DWORD processId = params.getProcessId();
        KQX_TAKE_TEXT("SetQXSession", params, Name1, name1);
        KQX_TAKE_TEXT("SetQXSession", params, Name2, name2);
        return ServeWithRef<ISessionNotify>(m_host, context, params.getAgent(),
                                            [sessionId, processId, name1, name2](ISessionNotify& o, const InRef& agent) -> Filler<SetQXSessionContext> {
                                                CComPtr<IUnknown> unknown;
                                                HRESULT hr = agent.As(unknown);
                                                if (SUCCEEDED(hr)) hr = o.SetQXSession(unknown.Get(), sessionId, processId, name1, name2);
                                                return [hr](auto results, Core&, LoopConn&) { results.setHr(hr); };
                                            });
    }
    kj::Promise<void> onStateChangeComplete(OnStateChangeCompleteContext context) override
    {
        const DWORD sessionId = context.getParams().getSessionId();
        return ServeHr<ISessionNotify>(m_host, context, [sessionId](ISessionNotify& o) { return o.OnStateChangeComplete(sessionId); });
    }
    kj::Promise<void> onSaveDocumentsComplete(OnSaveDocumentsCompleteContext context) override
    {
        const std::int32_t value = context.getParams().getValue();
        return ServeHr<ISessionNotify>(m_host, context, [value](ISessionNotify& o) { return o.OnSaveDocumentsComplete(value); });
    }
    kj::Promise<void> reservedNotify(ReservedNotifyContext context) override
    {
        return ServeHr<ISessionNotify>(m_host, context, [](ISessionNotify& o) { return o.ReservedNotify(); });
    }
    kj::Promise<void> onDisplayStateChange(OnDisplayStateChangeContext context) override
    {
        const std::int32_t state = context.getParams().getState();
        return ServeHr<ISessionNotify>(m_host, context, [state](ISessionNotify& o) { return o.OnDisplayStateChange(state); });
    }
    kj::Promise<void> onUserActivity(OnUserActivityContext context) override
    {
        return ServeHr<ISessionNotify>(m_host, context, [](ISessionNotify& o) { return o.OnUserActivity(); });
    }
    kj::Promise<void> addStateChangeNotifier(AddStateChangeNotifierContext context) override
    {
        return ServeWithRef<ISessionNotify>(m_host, context, context.getParams().getNotifier(),
                                            [](ISessionNotify& o, const InRef& in) -> Filler<AddStateChangeNotifierContext> {
                                                CComPtr<IUnknown> unknown;
                                                HRESULT hr = in.As(unknown);
                                                if (SUCCEEDED(hr)) hr = o.AddStateChangeNotifier(unknown.Get());
                                                return [hr](auto results, Core&, LoopConn&) { results.setHr(hr); };
                                            });
    }
    kj::Promise<void> removeStateChangeNotifier(RemoveStateChangeNotifierContext context) override
    {
        return ServeWithRef<ISessionNotify>(m_host, context, context.getParams().getNotifier(),
                                            [](ISessionNotify& o, const InRef& in) -> Filler<RemoveStateChangeNotifierContext> {
                                                CComPtr<IUnknown> unknown;
                                                HRESULT hr = in.As(unknown);
                                                if (SUCCEEDED(hr)) hr = o.RemoveStateChangeNotifier(unknown.Get());
                                                return [hr](auto results, Core&, LoopConn&) { results.setHr(hr); };
                                            });
    }
    kj::Promise<void> saveException(SaveExceptionContext context) override
    {
        auto params = context.getParams();
        const DWORD sessionId = params.getSessionId();
        const std::int32_t code = params.getCode();
        KQX_TAKE_TEXT("SaveException", params, User, user);
        KQX_TAKE_TEXT("SaveException", params, Description, description);
        return ServeHr<ISessionNotify>(m_host, context, [sessionId, code, user, description](ISessionNotify& o) {
            return o.SaveException(sessionId, code, user, description);
        });
    }

private:
    CStub& m_host;
};

class CClientStatusStub final : public kw::ClientStatus::Server {
public:
    explicit CClientStatusStub(CStub& host) : m_host(host) {}

protected:
    kj::Promise<void> getConnectionInfo(GetConnectionInfoContext context) override
    {
        return Record<ConnectionRecordBytes>(context, &IClientStatus::GetConnectionInfo);
    }
    kj::Promise<void> getClientInfo(GetClientInfoContext context) override
    {
        return Record<PlatformDescriptionBytes>(context, &IClientStatus::GetClientInfo);
    }
    kj::Promise<void> getClientStatus(GetClientStatusContext context) override
    {
        return Record<ClientStatusBytes>(context, &IClientStatus::GetClientStatus);
    }
    kj::Promise<void> getReserved(GetReservedContext context) override
    {
        const bool wanted = context.getParams().getWanted();
        return Serve<IClientStatus>(m_host, context, [wanted](IClientStatus& o) -> Filler<GetReservedContext> {
            auto buffer = std::make_shared<ReservedBytes>();
            const HRESULT hr = o.GetReserved(wanted ? buffer.get() : nullptr);
            return [hr, buffer, wanted](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                if (wanted) results.setRecord(Bytes(buffer->data(), buffer->size()));
            };
        });
    }
    kj::Promise<void> getMonitorSettings(GetMonitorSettingsContext context) override
    {
        return Serve<IClientStatus>(m_host, context, [](IClientStatus& o) -> Filler<GetMonitorSettingsContext> {
            std::int32_t enabled = 0;
            MonitorSettingsBytes record{};
            const HRESULT hr = o.GetMonitorSettings(&enabled, &record);
            return [hr, enabled, record](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setEnabled(enabled);
                results.setRecord(Bytes(record.data(), record.size()));
            };
        });
    }
    kj::Promise<void> getTraceLogSettings(GetTraceLogSettingsContext context) override
    {
        return Record<TraceLogSettingsBytes>(context, &IClientStatus::GetTraceLogSettings);
    }
    kj::Promise<void> getAppProtInfo(GetAppProtInfoContext context) override
    {
        return Serve<IClientStatus>(m_host, context, [](IClientStatus& o) -> Filler<GetAppProtInfoContext> {
            std::int32_t id = 0, enabled = 0, error = 0;
            const HRESULT hr = o.GetAppProtInfo(&id, &enabled, &error);
            return [=](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setId(id);
                results.setEnabled(enabled);
                results.setError(error);
            };
        });
    }
    kj::Promise<void> isWOLProxy(IsWOLProxyContext context) override
    {
        return Serve<IClientStatus>(m_host, context, [](IClientStatus& o) -> Filler<IsWOLProxyContext> {
            std::int32_t value = 0;
            const HRESULT hr = o.IsWOLProxy(&value);
            return [hr, value](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setValue(value);
            };
        });
    }
    kj::Promise<void> getSessionDocStatus(GetSessionDocStatusContext context) override
    {
        const DWORD sessionId = context.getParams().getSessionId();
        return Serve<IClientStatus>(m_host, context, [sessionId](IClientStatus& o) -> Filler<GetSessionDocStatusContext> {
            std::int32_t v1 = 0, v2 = 0;
            BSTR folder;
            const HRESULT hr = o.GetSessionDocStatus(sessionId, &v1, &v2, &folder);
            return [hr, v1, v2, folder](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                results.setValue1(v1);
                results.setValue2(v2);
                if (SUCCEEDED(hr) && !folder.IsNull()) results.setFolder(BstrBytes(folder));
            };
        });
    }

private:
    template <class Bytes_, class Context>
    kj::Promise<void> Record(Context context, HRESULT (IClientStatus::*method)(Bytes_*))
    {
        return Serve<IClientStatus>(m_host, context, [method](IClientStatus& o) -> Filler<Context> {
            auto record = std::make_shared<Bytes_>();
            record->fill(0);
            const HRESULT hr = (o.*method)(record.get());
            return [hr, record](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                if (SUCCEEDED(hr)) results.setRecord(Bytes(record->data(), record->size()));
            };
        });
    }

    CStub& m_host;
};

class CPSTDetectorCallbackStub final : public kw::PSTDetectorCallback::Server {
public:
    explicit CPSTDetectorCallbackStub(CStub& host) : m_host(host) {}

protected:
    kj::Promise<void> notify1(Notify1Context context) override
    {
        const std::int32_t v = context.getParams().getValue();
        return ServeHr<IPSTDetectorCallback>(m_host, context, [v](IPSTDetectorCallback& o) { return o.Notify1(v); });
    }
    kj::Promise<void> notify2(Notify2Context context) override
    {
        const std::int32_t v = context.getParams().getValue();
        return ServeHr<IPSTDetectorCallback>(m_host, context, [v](IPSTDetectorCallback& o) { return o.Notify2(v); });
    }
    kj::Promise<void> notify3(Notify3Context context) override
    {
        const std::int32_t v = context.getParams().getValue();
        return ServeHr<IPSTDetectorCallback>(m_host, context, [v](IPSTDetectorCallback& o) { return o.Notify3(v); });
    }

private:
    CStub& m_host;
};

class CClientCommandsStub final : public kw::ClientCommands::Server {
public:
    explicit CClientCommandsStub(CStub& host) : m_host(host) {}

protected:
    kj::Promise<void> holdConnection(HoldConnectionContext context) override
    {
        return ServeHr<IClientCommands>(m_host, context, [](IClientCommands& o) { return o.HoldConnection(); });
    }
    kj::Promise<void> connectToServer(ConnectToServerContext context) override
    {
        auto params = context.getParams();
        const std::int32_t port = params.getPort();
        KQX_TAKE_TEXT("ConnectToServer", params, Server, server);
        return ServeHr<IClientCommands>(m_host, context, [server, port](IClientCommands& o) { return o.ConnectToServer(server, port); });
    }
    kj::Promise<void> resumeAutoConnect(ResumeAutoConnectContext context) override
    {
        return ServeHr<IClientCommands>(m_host, context, [](IClientCommands& o) { return o.ResumeAutoConnect(); });
    }
    kj::Promise<void> setLoggerLevel(SetLoggerLevelContext context) override
    {
        auto params = context.getParams();
        KQX_TAKE_TEXT("SetLoggerLevel", params, Level, level);
        KQX_TAKE_TEXT("SetLoggerLevel", params, Logger, logger);
        return ServeHr<IClientCommands>(m_host, context, [level, logger](IClientCommands& o) { return o.SetLoggerLevel(level, logger); });
    }
    kj::Promise<void> getLoggerLevel(GetLoggerLevelContext context) override
    {
        auto params = context.getParams();
        KQX_TAKE_TEXT("GetLoggerLevel", params, Logger, logger);
        return Serve<IClientCommands>(m_host, context, [logger](IClientCommands& o) -> Filler<GetLoggerLevelContext> {
            BSTR level;
            const HRESULT hr = o.GetLoggerLevel(logger, &level);
            return [hr, level](auto results, Core&, LoopConn&) {
                results.setHr(hr);
                if (SUCCEEDED(hr) && !level.IsNull()) results.setLevel(BstrBytes(level));
            };
        });
    }
    kj::Promise<void> sendLogsNow(SendLogsNowContext context) override
    {
        return ServeHr<IClientCommands>(m_host, context, [](IClientCommands& o) { return o.SendLogsNow(); });
    }

private:
    CStub& m_host;
};

} // namespace

ClientStatusValues ReadClientStatus(const ClientStatusBytes& b)
{
    ClientStatusValues v;
    std::int32_t* fields[] = {&v.profileId, &v.profileError, &v.profileEnforced, &v.monitorId,
                              &v.monitorError, &v.monitorEnabled, &v.traceLogId, &v.traceLogError};
    for (std::size_t i = 0; i < 8; ++i) *fields[i] = ReadInt32(b.data() + 4 * i);
    return v;
}

ClientStatusBytes WriteClientStatus(const ClientStatusValues& v)
{
    ClientStatusBytes b{};
    const std::int32_t fields[] = {v.profileId, v.profileError, v.profileEnforced, v.monitorId,
                                   v.monitorError, v.monitorEnabled, v.traceLogId, v.traceLogError};
    for (std::size_t i = 0; i < 8; ++i) WriteInt32(b.data() + 4 * i, fields[i]);
    return b;
}

ConnectionValues ReadConnectionRecord(const ConnectionRecordBytes& b)
{
    ConnectionValues v;
    v.connected = ReadInt32(b.data());
    v.connectionTime = static_cast<std::uint32_t>(ReadInt32(b.data() + 4)) |
                       (static_cast<std::uint64_t>(static_cast<std::uint32_t>(ReadInt32(b.data() + 8))) << 32);
    v.reconnectMinutes = ReadInt32(b.data() + 12);
    v.host = ReadUnits(b.data() + 16, 32);
    v.port = ReadInt32(b.data() + 80);
    v.clientId = ReadUnits(b.data() + 84, 64);
    v.serverId = ReadUnits(b.data() + 212, 64);
    return v;
}

void RegisterServiceInterfaces()
{
    static std::once_flag once;
    std::call_once(once, [] {
        plat::remote::RegisterErrorInfoInterfaces();
        Register<IVrexProperties, CVrexPropertiesProxy, kw::VrexProperties, CVrexPropertiesStub>();
        Register<ISessionNotify, CSessionNotifyProxy, kw::SessionNotify, CSessionNotifyStub>();
        Register<IClientStatus, CClientStatusProxy, kw::ClientStatus, CClientStatusStub>();
        Register<IPSTDetectorCallback, CPSTDetectorCallbackProxy, kw::PSTDetectorCallback, CPSTDetectorCallbackStub>();
        Register<IClientCommands, CClientCommandsProxy, kw::ClientCommands, CClientCommandsStub>();
    });
}
