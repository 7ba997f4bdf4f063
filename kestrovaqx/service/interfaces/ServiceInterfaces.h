#pragma once
// The service's interfaces that the other programs of the machine call: the
// session agents (ISessionNotify), the status window and the notification-area
// program (IClientStatus), the power property page (IVrexProperties) and
// administrative tools (IClientCommands). The schema beside this header
// (ServiceInterfaces.capnp) carries them across processes; link
// kqx_service_interfaces and call RegisterServiceInterfaces once.
//
// Records cross as bytes of their exact sizes, little-endian as the service
// writes them; the readers below decode them.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/WinTypes.h"
#include "platform/com/Bstr.h"
#include "platform/com/Dispatch.h"
#include "platform/com/ErrorInfo.h"
#include "platform/com/Unknown.h"

inline constexpr CLSID CLSID_KestrovaQXService = MakeGuid("5767E7D3-B36D-461A-BF12-E0B2A9CCE754");
inline constexpr GUID APPID_KestrovaQX = MakeGuid("344AD753-6BAF-4EE2-9FF5-CDE4A77913CA");

inline constexpr std::size_t kClientStatusRecordSize = 32;
inline constexpr std::size_t kConnectionRecordSize = 340;
inline constexpr std::size_t kPlatformDescriptionSize = 1792;
inline constexpr std::size_t kMonitorSettingsRecordSize = 28;
inline constexpr std::size_t kTraceLogSettingsRecordSize = 16;
inline constexpr std::size_t kReservedBufferSize = 640;

using ClientStatusBytes = std::array<std::uint8_t, kClientStatusRecordSize>;
using ConnectionRecordBytes = std::array<std::uint8_t, kConnectionRecordSize>;
using PlatformDescriptionBytes = std::array<std::uint8_t, kPlatformDescriptionSize>;
using MonitorSettingsBytes = std::array<std::uint8_t, kMonitorSettingsRecordSize>;
using TraceLogSettingsBytes = std::array<std::uint8_t, kTraceLogSettingsRecordSize>;
using ReservedBytes = std::array<std::uint8_t, kReservedBufferSize>;

struct IVrexProperties : IUnknown {
    static constexpr IID kIID = MakeGuid("453D0F48-9090-4B5E-9D0D-E05285A930FB");
    using Base = IUnknown;
    // The profile blob (CSerializableProfile's layout).
    virtual HRESULT GetProfile(std::vector<std::uint8_t>* blob) = 0;
    virtual HRESULT IsProfileEnabled(std::int32_t* enabled) = 0;
    virtual HRESULT IsOverrideAllowed(std::int32_t* allowed) = 0;
    virtual HRESULT GetOverrideBrindle(std::int32_t* value) = 0;
    virtual HRESULT SetOverrideBrindle(std::int32_t value) = 0;
};

struct ISessionNotify : IUnknown {
    static constexpr IID kIID = MakeGuid("6C9FE3FE-D7A5-4F7F-ACC0-228F9AC47644");
    using Base = IUnknown;
    virtual HRESULT OnUserLogin(const BSTR& user, const BSTR& domain) = 0;
    virtual HRESULT OnUserLogout(const BSTR& user, const BSTR& domain) = 0;
    virtual HRESULT OnSessionChange(std::int32_t event, const BSTR& user, const BSTR& domain) = 0;
    // agent: the session agent's object.
    virtual HRESULT SetQXSession(IUnknown* agent, DWORD sessionId, DWORD processId, const BSTR& name1,
                                 const BSTR& name2) = 0;
    virtual HRESULT OnStateChangeComplete(DWORD sessionId) = 0;
    virtual HRESULT OnSaveDocumentsComplete(std::int32_t value) = 0;
    virtual HRESULT ReservedNotify() = 0;
    // 1 and 2 low power and off, -1 on, anything else unknown.
    virtual HRESULT OnDisplayStateChange(std::int32_t state) = 0;
    virtual HRESULT OnUserActivity() = 0;
    virtual HRESULT AddStateChangeNotifier(IUnknown* notifier) = 0;
    virtual HRESULT RemoveStateChangeNotifier(IUnknown* notifier) = 0;
    virtual HRESULT SaveException(DWORD sessionId, std::int32_t code, const BSTR& user, const BSTR& description) = 0;
};

struct IClientStatus : IUnknown {
    static constexpr IID kIID = MakeGuid("BC82E31B-6D77-4822-AFDB-19131810092D");
    using Base = IUnknown;
    virtual HRESULT GetConnectionInfo(ConnectionRecordBytes* record) = 0;
    virtual HRESULT GetClientInfo(PlatformDescriptionBytes* description) = 0;
    virtual HRESULT GetClientStatus(ClientStatusBytes* status) = 0;
    // Clears the buffer when given; E_NOTIMPL.
    virtual HRESULT GetReserved(ReservedBytes* buffer) = 0;
    virtual HRESULT GetMonitorSettings(std::int32_t* enabled, MonitorSettingsBytes* record) = 0;
    virtual HRESULT GetTraceLogSettings(TraceLogSettingsBytes* record) = 0;
    virtual HRESULT GetAppProtInfo(std::int32_t* id, std::int32_t* enabled, std::int32_t* error) = 0;
    virtual HRESULT IsWOLProxy(std::int32_t* proxy) = 0;
    virtual HRESULT GetSessionDocStatus(DWORD sessionId, std::int32_t* value1, std::int32_t* value2,
                                        BSTR* folder) = 0;
};

struct IPSTDetectorCallback : IUnknown {
    static constexpr IID kIID = MakeGuid("9046096D-A8FE-4932-A495-166E7DF77AE6");
    using Base = IUnknown;
    virtual HRESULT Notify1(std::int32_t value) = 0;
    virtual HRESULT Notify2(std::int32_t value) = 0;
    virtual HRESULT Notify3(std::int32_t value) = 0;
};

// Dual: scripts reach the same methods by name (IDispatch is not remoted).
struct IClientCommands : IDispatch {
    static constexpr IID kIID = MakeGuid("B560DE0C-B2E4-4F42-9A69-22542D60D15B");
    using Base = IDispatch;
    virtual HRESULT HoldConnection() = 0;
    virtual HRESULT ConnectToServer(const BSTR& server, std::int32_t port) = 0;
    virtual HRESULT ResumeAutoConnect() = 0;
    virtual HRESULT SetLoggerLevel(const BSTR& level, const BSTR& logger) = 0;
    virtual HRESULT GetLoggerLevel(const BSTR& logger, BSTR* level) = 0;
    virtual HRESULT SendLogsNow() = 0;
};

// The dispatch identifiers of IClientCommands, the same for the service and its callers.
enum : DISPID {
    DISPID_HoldConnection = 1,
    DISPID_ConnectToServer = 2,
    DISPID_ResumeAutoConnect = 3,
    DISPID_SetLoggerLevel = 4,
    DISPID_GetLoggerLevel = 5,
    DISPID_SendLogsNow = 6,
};

// The records as their readers see them.
struct ClientStatusValues {
    std::int32_t profileId = -1, profileError = 0, profileEnforced = 0;
    std::int32_t monitorId = 0, monitorError = 0, monitorEnabled = 0;
    std::int32_t traceLogId = 0, traceLogError = 0;
};
ClientStatusValues ReadClientStatus(const ClientStatusBytes& bytes);
ClientStatusBytes WriteClientStatus(const ClientStatusValues& values);

struct ConnectionValues {
    std::int32_t connected = 0;
    std::uint64_t connectionTime = 0; // FILETIME
    std::int32_t reconnectMinutes = 0;
    std::u16string host;
    std::int32_t port = 0;
    std::u16string clientId;
    std::u16string serverId;
};
ConnectionValues ReadConnectionRecord(const ConnectionRecordBytes& bytes);

// Registers the proxies and stubs of the service's interfaces (and of
// ISupportErrorInfo) with the remoting layer; once is enough, more is harmless.
void RegisterServiceInterfaces();
