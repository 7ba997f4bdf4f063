#pragma once
// What the service's COM object forwards to: the process-wide managers of the
// service (ProcessServiceBackend), or a test's fake. Each operation may raise;
// the object turns that into its HRESULT.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"

class IServiceBackend {
public:
    virtual ~IServiceBackend() = default;

    // IVrexProperties
    virtual std::vector<std::uint8_t> GetProfileBlob() = 0;
    virtual bool IsProfileEnabled() = 0;
    virtual bool IsOverrideAllowed() = 0;
    virtual bool GetOverrideBrindle() = 0;
    virtual void SetOverrideBrindle(bool value) = 0;

    // ISessionNotify
    virtual void OnUserLogin(const std::u16string& user, const std::u16string& domain) = 0;
    virtual void OnUserLogout(const std::u16string& user, const std::u16string& domain) = 0;
    virtual HRESULT OnStateChangeComplete(DWORD sessionId) = 0;
    // The monitor's display state: 1 off, 4 on, 0 unknown.
    virtual void OnDisplayStateChange(std::int32_t monitorState) = 0;
    virtual void OnUserActivity() = 0;
    // user: the caller's account (DOMAIN\name), empty in process.
    virtual HRESULT AddStateChangeNotifier(IUnknown* notifier, const std::u16string& user) = 0;
    virtual HRESULT RemoveStateChangeNotifier(IUnknown* notifier) = 0;
    virtual void SaveException(std::int32_t code, const std::u16string& user, const std::u16string& description) = 0;
    // The agent's registration (the caller already checked); E_FAIL where
    // sessions are not tracked.
    virtual HRESULT SetQXSession(IUnknown* /*agent*/, DWORD /*sessionId*/, DWORD /*processId*/) { return E_FAIL; }

    // IClientStatus
    virtual HRESULT GetConnectionInfo(ConnectionRecordBytes* record) = 0;
    virtual PlatformDescriptionBytes GetClientInfo() = 0;
    virtual ClientStatusBytes GetClientStatus() = 0;
    virtual void GetMonitorSettings(std::int32_t* enabled, MonitorSettingsBytes* record) = 0;
    virtual TraceLogSettingsBytes GetTraceLogSettings() = 0;
    virtual void GetAppProtInfo(std::int32_t* id, std::int32_t* enabled) = 0;
    virtual bool IsWOLProxy() = 0;
    // found: the agent's document store has a save; time: its FILETIME.
    virtual HRESULT GetSessionDocStatus(DWORD /*sessionId*/, std::int32_t* /*found*/, FILETIME* /*time*/, BSTR* /*folder*/)
    {
        return E_FAIL;
    }

    // IClientCommands
    virtual void HoldConnection() = 0;
    virtual void ConnectToServer(const std::u16string& server, std::int32_t port) = 0;
    virtual void ResumeAutoConnect() = 0;
    virtual void SetLoggerLevel(const std::u16string& level, const std::u16string& logger) = 0;
    virtual std::u16string GetLoggerLevel(const std::u16string& logger) = 0;
    virtual void SendLogsNow() = 0;
};

// The service's own managers (configuration, state change, monitor, event store,
// network service, logger manager); each is reached when a call needs it.
std::shared_ptr<IServiceBackend> MakeProcessServiceBackend();
