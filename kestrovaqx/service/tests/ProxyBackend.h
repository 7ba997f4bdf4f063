#pragma once
// A service backend for tests in which only the session agents' calls reach a
// session proxy; any other call is a fault of the test.
#include <functional>
#include <stdexcept>
#include <utility>

#include "kestrovaqx/service/com/KestrovaQXService.h"
#include "kestrovaqx/service/com/ServiceBackend.h"
#include "kestrovaqx/sessions/SessionProxy.h"

namespace testsupport {

class ProxyBackend final : public IServiceBackend {
public:
    // login, when given, serves the agents' login notices (else they are a fault).
    explicit ProxyBackend(CSessionProxy& proxy, std::function<void()> login = {}) : m_proxy(proxy), m_login(std::move(login)) {}
    HRESULT SetQXSession(IUnknown* agent, DWORD sessionId, DWORD processId) override
    {
        return m_proxy.SetQXSession(agent, sessionId, processId, {}, {});
    }
    HRESULT OnStateChangeComplete(DWORD sessionId) override { return m_proxy.OnStateChangeComplete(sessionId); }
    HRESULT AddStateChangeNotifier(IUnknown* notifier, const std::u16string& user) override
    {
        return m_proxy.AddStateChangeNotifier(notifier, user);
    }
    HRESULT RemoveStateChangeNotifier(IUnknown* notifier) override { return m_proxy.RemoveStateChangeNotifier(notifier); }
    [[noreturn]] static void Unused() { throw std::logic_error("not used"); }
    std::vector<std::uint8_t> GetProfileBlob() override { Unused(); }
    bool IsProfileEnabled() override { Unused(); }
    bool IsOverrideAllowed() override { Unused(); }
    bool GetOverrideBrindle() override { Unused(); }
    void SetOverrideBrindle(bool) override { Unused(); }
    void OnUserLogin(const std::u16string&, const std::u16string&) override
    {
        if (!m_login) Unused();
        m_login();
    }
    HRESULT GetSessionDocStatus(DWORD sessionId, std::int32_t* found, FILETIME* time, BSTR* folder) override
    {
        return m_proxy.GetSessionDocStatus(sessionId, found, time, folder);
    }
    void OnUserLogout(const std::u16string& user, const std::u16string& domain) override
    {
        m_proxy.OnUserLogout(user, domain);
    }
    void OnDisplayStateChange(std::int32_t) override { Unused(); }
    void OnUserActivity() override { Unused(); }
    void SaveException(std::int32_t, const std::u16string&, const std::u16string&) override { Unused(); }
    HRESULT GetConnectionInfo(ConnectionRecordBytes*) override { Unused(); }
    PlatformDescriptionBytes GetClientInfo() override { Unused(); }
    ClientStatusBytes GetClientStatus() override { Unused(); }
    void GetMonitorSettings(std::int32_t*, MonitorSettingsBytes*) override { Unused(); }
    TraceLogSettingsBytes GetTraceLogSettings() override { Unused(); }
    void GetAppProtInfo(std::int32_t*, std::int32_t*) override { Unused(); }
    bool IsWOLProxy() override { Unused(); }
    void HoldConnection() override { Unused(); }
    void ConnectToServer(const std::u16string&, std::int32_t) override { Unused(); }
    void ResumeAutoConnect() override { Unused(); }
    void SetLoggerLevel(const std::u16string&, const std::u16string&) override { Unused(); }
    std::u16string GetLoggerLevel(const std::u16string&) override { Unused(); }
    void SendLogsNow() override { Unused(); }

private:
    CSessionProxy& m_proxy;
    std::function<void()> m_login;
};

// A session proxy for agents that the tests launch: no protected application,
// no state-change script, the default script deadline.
inline CSessionProxy::Options AgentProxyOptions(decltype(CSessionProxy::Options::clock) clock,
                                                decltype(CSessionProxy::Options::launcher) launcher)
{
    CSessionProxy::Options o;
    o.clock = clock;
    o.launcher = launcher;
    o.appProtSettings = [] { return CAppProtSettings(); };
    o.scriptsDir = [] { return std::u16string(u"/nonexistent"); };
    o.scriptTimeout = [] { return std::chrono::seconds(300); };
    return o;
}

// The module serves the service's object over `proxy` as its one class.
template <class Module>
void ServeSessionProxy(Module& module, CSessionProxy& proxy, std::function<void()> login = {})
{
    auto factory = MakeComObject<CKestrovaQXServiceFactory>(std::make_shared<ProxyBackend>(proxy, std::move(login)),
                                                            proxy.GetSessionDirectory());
    module.SetClassObjects({{CLSID_KestrovaQXService, kKestrovaQXServiceProgId, u"KestrovaQX.KestrovaQXService",
                             u"KestrovaQXService Class", CComPtr<IClassFactory>(factory.Get())}});
}

} // namespace testsupport
