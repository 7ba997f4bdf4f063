#pragma once
// A service backend for tests in which only the session agents' calls reach a
// session proxy; any other call is a fault of the test.
#include <stdexcept>

#include "kestrovaqx/service/com/ServiceBackend.h"
#include "kestrovaqx/sessions/SessionProxy.h"

namespace testsupport {

class ProxyBackend final : public IServiceBackend {
public:
    explicit ProxyBackend(CSessionProxy& proxy) : m_proxy(proxy) {}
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
    void OnUserLogin(const std::u16string&, const std::u16string&) override { Unused(); }
    void OnUserLogout(const std::u16string&, const std::u16string&) override { Unused(); }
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
};

} // namespace testsupport
