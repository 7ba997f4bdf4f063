#include <algorithm>

#include "common/LoggerManager.h"
#include "kestrovaqx/Store/EventStore.h"
#include "kestrovaqx/Store/ExceptionRecord.h"
#include "kestrovaqx/communication/ClientStatus.h"
#include "kestrovaqx/communication/KestrovaQXModel.h"
#include "kestrovaqx/communication/NetworkService.h"
#include "kestrovaqx/config/AppProtSettings.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/config/MonitorSettings.h"
#include "kestrovaqx/config/ProfileSettings.h"
#include "kestrovaqx/config/SerializableProfile.h"
#include "kestrovaqx/config/TraceLogSettings.h"
#include "kestrovaqx/monitoring/Monitor.h"
#include "kestrovaqx/service/KestrovaQXStartup.h"
#include "kestrovaqx/service/com/ServiceBackend.h"
#include "kestrovaqx/sessions/SessionProxy.h"
#include "kestrovaqx/statechange/StateChangeMgr.h"
#include "pelluvin/messages/PlatformDescription.h"

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> ToArray(const std::vector<std::uint8_t>& bytes)
{
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

class CProcessServiceBackend final : public IServiceBackend {
public:
    std::vector<std::uint8_t> GetProfileBlob() override
    {
        CProfileSettings profile;
        CClientConfigMgr::GetInstance().GetProfileSettings(profile);
        return CSerializableProfile(profile).Serialize();
    }
    bool IsProfileEnabled() override { return CClientConfigMgr::GetInstance().IsProfileEnabled(); }
    bool IsOverrideAllowed() override { return CStateChangeMgr::GetInstance().IsOverrideBrindleAllowed(); }
    bool GetOverrideBrindle() override { return CStateChangeMgr::GetInstance().GetOverrideBrindle(); }
    void SetOverrideBrindle(bool value) override { CStateChangeMgr::GetInstance().SetOverrideBrindle(value); }

    // The start-up coordinator takes the agents' logins and logouts once the
    // service tracks sessions; the object has logged them.
    void OnUserLogin(const std::u16string& user, const std::u16string& domain) override
    {
        CKestrovaQXStartup::OnUserLogin(user, domain);
    }
    void OnUserLogout(const std::u16string& user, const std::u16string& domain) override
    {
        CKestrovaQXStartup::OnUserLogout(user, domain);
    }
    HRESULT SetQXSession(IUnknown* agent, DWORD sessionId, DWORD processId) override
    {
        return CSessionProxy::GetInstance().SetQXSession(agent, sessionId, processId, {}, {});
    }
    HRESULT GetSessionDocStatus(DWORD sessionId, std::int32_t* found, FILETIME* time, BSTR* folder) override
    {
        return CSessionProxy::GetInstance().GetSessionDocStatus(sessionId, found, time, folder);
    }
    HRESULT OnStateChangeComplete(DWORD sessionId) override
    {
        return CStateChangeMgr::GetSessionProxy().OnStateChangeComplete(sessionId);
    }
    void OnDisplayStateChange(std::int32_t monitorState) override
    {
        CMonitor::GetInstance().OnDisplayStateChange(monitorState);
    }
    void OnUserActivity() override { CMonitor::GetInstance().OnUserActivity(); }
    HRESULT AddStateChangeNotifier(IUnknown* notifier, const std::u16string& user) override
    {
        return CStateChangeMgr::GetSessionProxy().AddStateChangeNotifier(notifier, user);
    }
    HRESULT RemoveStateChangeNotifier(IUnknown* notifier) override
    {
        return CStateChangeMgr::GetSessionProxy().RemoveStateChangeNotifier(notifier);
    }
    void SaveException(std::int32_t code, const std::u16string& user, const std::u16string& description) override
    {
        CEventStore::GetInstance().SaveException(CExceptionRecord(code, user, description));
    }

    HRESULT GetConnectionInfo(ConnectionRecordBytes* record) override
    {
        return CNetworkService::GetInstance().GetConnectionInfo(record);
    }
    PlatformDescriptionBytes GetClientInfo() override
    {
        // The network service must be loaded, as for the connect message.
        CNetworkService::GetInstance();
        PlatformDescription description;
        CKestrovaQXModel::SendClientConnect(&description);
        return description.ToImage();
    }
    ClientStatusBytes GetClientStatus() override
    {
        CNetworkService::GetInstance();
        ClientStatusRecord record;
        if (FAILED(FillClientStatus(&record))) throw std::runtime_error("the client status could not be filled");
        return WriteClientStatus({record.profileId, record.profileError, record.profileEnforced, record.monitorId,
                                  record.monitorError, record.monitorEnabled, record.traceLogId, record.traceLogError});
    }
    void GetMonitorSettings(std::int32_t* enabled, MonitorSettingsBytes* record) override
    {
        CClientConfigMgr& config = CClientConfigMgr::GetInstance();
        *enabled = config.IsMonitorEnabled() ? 1 : 0;
        CMonitorSettings settings;
        config.GetMonitorSettings(settings);
        MonitorSettingsRecord out;
        settings.GetRecord(out);
        *record = ToArray<kMonitorSettingsRecordSize>(out.ToBytes());
    }
    TraceLogSettingsBytes GetTraceLogSettings() override
    {
        CTraceLogSettings settings;
        CClientConfigMgr::GetInstance().GetTraceLogSettings(settings);
        TraceLogSettingsRecord out;
        settings.GetRecord(out);
        return ToArray<kTraceLogSettingsRecordSize>(out.ToBytes());
    }
    void GetAppProtInfo(std::int32_t* id, std::int32_t* enabled) override
    {
        CClientConfigMgr& config = CClientConfigMgr::GetInstance();
        CAppProtSettings settings;
        config.GetAppProtSettings(settings);
        *id = settings.GetId();
        *enabled = config.IsAppProtEnabled() ? 1 : 0;
    }
    bool IsWOLProxy() override { return CClientConfigMgr::GetInstance().IsWOLProxy(); }

    void HoldConnection() override { CNetworkService::GetInstance().Communication().Hold(); }
    void ConnectToServer(const std::u16string& server, std::int32_t port) override
    {
        CKestrova4Communication& communication = CNetworkService::GetInstance().Communication();
        communication.Hold();
        communication.ConnectTo(server, port);
    }
    void ResumeAutoConnect() override { CNetworkService::GetInstance().Communication().ResumeAutomaticConnect(); }
    void SetLoggerLevel(const std::u16string& level, const std::u16string& logger) override
    {
        CLoggerManager::GetInstance().SetLoggerLevel(level, logger);
    }
    std::u16string GetLoggerLevel(const std::u16string& logger) override
    {
        return CLoggerManager::GetInstance().GetLoggerLevel(logger);
    }
    void SendLogsNow() override { CNetworkService::GetInstance().OnTimeToSendLogs(); }
};

} // namespace

std::shared_ptr<IServiceBackend> MakeProcessServiceBackend()
{
    return std::make_shared<CProcessServiceBackend>();
}
