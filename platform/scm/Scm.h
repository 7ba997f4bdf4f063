#pragma once
// The service control manager stand-in. See README.md.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"
#include "platform/com/Guid.h"

// A handle to the manager or to a service. Never dereferenced.
struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;

// Access rights of the manager and of a service.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_DELETE = 0x10000; // DELETE
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Current states.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Start types (the value "Start").
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;

inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
// For ChangeServiceConfig: leave the field as it is.
inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFFu;

// Controls a service's handler receives.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 6;
inline constexpr DWORD SERVICE_CONTROL_POWEREVENT = 13;

// Controls a service says it accepts (dwControlsAccepted).
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x01;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x02;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x04;
inline constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x08;
inline constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x40;

// Event types of SERVICE_CONTROL_POWEREVENT.
inline constexpr DWORD PBT_APMQUERYSUSPEND = 0x0000;
inline constexpr DWORD PBT_APMQUERYSUSPENDFAILED = 0x0002;
inline constexpr DWORD PBT_APMSUSPEND = 0x0004;
inline constexpr DWORD PBT_APMRESUMECRITICAL = 0x0006;
inline constexpr DWORD PBT_APMRESUMESUSPEND = 0x0007;
inline constexpr DWORD PBT_APMBATTERYLOW = 0x0009;
inline constexpr DWORD PBT_APMPOWERSTATUSCHANGE = 0x000A;
inline constexpr DWORD PBT_APMOEMEVENT = 0x000B;
inline constexpr DWORD PBT_APMRESUMEAUTOMATIC = 0x0012;
inline constexpr DWORD PBT_POWERSETTINGCHANGE = 0x8013;

// The display's power: data 0 off, 1 on, 2 dimmed.
inline constexpr GUID GUID_MONITOR_POWER_ON{0x02731015, 0x4510, 0x4526, {0x99, 0xE6, 0xE5, 0xA1, 0x7E, 0xBD, 0x1A, 0xEA}};
// The power source: data 0 AC, 1 battery, 2 short-term (UPS).
inline constexpr GUID GUID_ACDC_POWER_SOURCE{0x5D3E9A59, 0xE9D5, 0x4B00, {0xA6, 0xBD, 0xFF, 0x34, 0xFF, 0x51, 0x65, 0x48}};

// The event data of PBT_POWERSETTINGCHANGE: DataLength bytes of Data follow.
struct POWERBROADCAST_SETTING {
    GUID PowerSetting;
    DWORD DataLength = 0;
    BYTE Data[1] = {};
};

// What QueryServiceConfig reports (the strings in place of the buffer Windows fills).
struct QUERY_SERVICE_CONFIG {
    DWORD dwServiceType = 0;
    DWORD dwStartType = 0;
    DWORD dwErrorControl = 0;
    std::u16string lpBinaryPathName;
    std::u16string lpLoadOrderGroup;
    std::vector<std::u16string> lpDependencies;
    std::u16string lpServiceStartName;
    std::u16string lpDisplayName;
};

// The dispatcher's side.
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;
struct HPOWERNOTIFY__;
using HPOWERNOTIFY = HPOWERNOTIFY__*;
using LPSERVICE_MAIN_FUNCTION = void (*)(DWORD argc, char16_t** argv);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, void* eventData, void* context);
struct SERVICE_TABLE_ENTRY {
    const char16_t* lpServiceName = nullptr;
    LPSERVICE_MAIN_FUNCTION lpServiceProc = nullptr;
};
inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0;
inline constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 1;

struct SERVICE_STATUS {
    DWORD dwServiceType = 0;
    DWORD dwCurrentState = 0;
    DWORD dwControlsAccepted = 0;
    DWORD dwWin32ExitCode = 0;
    DWORD dwServiceSpecificExitCode = 0;
    DWORD dwCheckPoint = 0;
    DWORD dwWaitHint = 0;
};

// What QueryServiceStatusEx reports (SC_STATUS_PROCESS_INFO, the only level).
enum SC_STATUS_TYPE : DWORD { SC_STATUS_PROCESS_INFO = 0 };
struct SERVICE_STATUS_PROCESS {
    DWORD dwServiceType = 0;
    DWORD dwCurrentState = 0;
    DWORD dwControlsAccepted = 0;
    DWORD dwWin32ExitCode = 0;
    DWORD dwServiceSpecificExitCode = 0;
    DWORD dwCheckPoint = 0;
    DWORD dwWaitHint = 0;
    // The process that hosts the service; 0 when none does.
    DWORD dwProcessId = 0;
    DWORD dwServiceFlags = 0;
};

namespace plat {

// The registry key below HKEY_LOCAL_MACHINE that holds the service database.
inline constexpr std::u16string_view kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";

// machine and database must be empty (the local, active database); anything else
// fails with ERROR_INVALID_NAME / ERROR_INVALID_PARAMETER.
SC_HANDLE OpenSCManager(std::u16string_view machine, std::u16string_view database, DWORD access);
// ERROR_SERVICE_DOES_NOT_EXIST for an unknown service.
SC_HANDLE OpenService(SC_HANDLE manager, std::u16string_view name, DWORD access);
// Needs SERVICE_QUERY_STATUS.
bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// The same, with the id of the process that hosts the service (a service that
// runs inside a dispatcher; 0 for a simulated one nothing hosts). Needs
// SERVICE_QUERY_STATUS; a level other than SC_STATUS_PROCESS_INFO fails with
// ERROR_INVALID_PARAMETER. Injected failures are those of the queries (ScmOp::Query).
bool QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, SERVICE_STATUS_PROCESS* status);
// Needs SERVICE_START. A simulated service without an implementation is marked
// running at once; an attached implementation is started.
bool StartService(SC_HANDLE service, DWORD argc, const char16_t** argv);
bool CloseServiceHandle(SC_HANDLE handle);

// The service database. CreateService needs SC_MANAGER_CREATE_SERVICE and fails
// with ERROR_SERVICE_EXISTS for a name in use; the new service is stopped.
SC_HANDLE CreateService(SC_HANDLE manager, std::u16string_view name, std::u16string_view displayName,
                        DWORD desiredAccess, DWORD serviceType, DWORD startType, DWORD errorControl,
                        std::u16string_view binaryPathName, std::u16string_view loadOrderGroup,
                        const std::vector<std::u16string>& dependencies, std::u16string_view serviceStartName);
// Needs SERVICE_DELETE. Removes the service's key at once; a process that hosts
// it runs on until it stops.
bool DeleteService(SC_HANDLE service);
// Needs SERVICE_QUERY_CONFIG.
bool QueryServiceConfig(SC_HANDLE service, QUERY_SERVICE_CONFIG* config);
// Needs SERVICE_CHANGE_CONFIG. SERVICE_NO_CHANGE (or nullopt) leaves a field as it
// is; a start type above SERVICE_DISABLED fails with ERROR_INVALID_PARAMETER.
bool ChangeServiceConfig(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                         std::optional<std::u16string> binaryPathName = std::nullopt,
                         std::optional<std::u16string> displayName = std::nullopt);
// Sends a control to a running service: STOP (needs SERVICE_STOP), PAUSE and
// CONTINUE (SERVICE_PAUSE_CONTINUE), INTERROGATE (SERVICE_INTERROGATE) and 128-255
// (SERVICE_USER_DEFINED_CONTROL); any other code fails with ERROR_INVALID_PARAMETER
// (shutdown and power events come from the system: BroadcastSystemControl).
// ERROR_SERVICE_NOT_ACTIVE when it does not run, ERROR_INVALID_SERVICE_CONTROL when
// it does not accept the control, ERROR_SERVICE_REQUEST_TIMEOUT when its handler
// does not answer within 30 s, or the handler's own failure code. The status is
// filled whenever the service runs.
bool ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);

// The dispatcher, as a service program calls it. It works only in a process that
// the manager started; on this machine the manager runs inside the process that
// hosts the service (the foreground mode: the environment variable
// KESTROVA_SCM_INPROCESS=1, or scmtest::SetInProcessDispatcher). Anywhere else it
// fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as it does for a program
// started from a console on Windows.
//
// The table holds one service (this is an own-process manager) and ends with an
// entry whose lpServiceProc is null. The service must be installed and not
// disabled (ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_DISABLED) and not hosted
// by another live process (ERROR_SERVICE_ALREADY_RUNNING). The calling thread
// becomes the control dispatcher: ServiceMain runs on a thread of its own, every
// control (ControlService and BroadcastSystemControl from any process of the
// user, through a local socket in the owner-only runtime folder) reaches the
// handler on the calling thread, and SIGINT or SIGTERM, when they are blocked in
// the calling thread (BlockStopSignals), arrive as SERVICE_CONTROL_STOP. Returns
// true once ServiceMain has returned; the service is then recorded as stopped.
bool StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);
// Only inside ServiceMain of a service that this process hosts
// (ERROR_SERVICE_DOES_NOT_EXIST otherwise).
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(std::u16string_view name, LPHANDLER_FUNCTION_EX handler,
                                                   void* context);
// ERROR_INVALID_HANDLE for a handle this process did not register, ERROR_INVALID_DATA
// for a state outside 1-7.
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);
// Asks for PBT_POWERSETTINGCHANGE events of the setting; only service handles
// (DEVICE_NOTIFY_SERVICE_HANDLE) are supported here.
HPOWERNOTIFY RegisterPowerSettingNotification(SERVICE_STATUS_HANDLE recipient, const GUID& setting, DWORD flags);
bool UnregisterPowerSettingNotification(HPOWERNOTIFY notification);

// What the system itself sends to services (a shutdown notice, power events):
// the control goes to every service hosted by a dispatcher of this user that
// accepts it (SERVICE_ACCEPT_SHUTDOWN, SERVICE_ACCEPT_POWEREVENT). Returns how many
// handlers answered 0. PBT_APMPOWERSTATUSCHANGE makes the receiving process adopt
// the shared AC/battery state first (platform/power's status file). A power
// event (other than PBT_POWERSETTINGCHANGE) is then posted as WM_POWERBROADCAST
// with the event as wParam to every top-level window of every session
// (platform/window PostToEverySession); `windowsPosted` gets how many.
DWORD BroadcastSystemControl(DWORD control, DWORD eventType = 0, int* windowsPosted = nullptr);
// A PBT_POWERSETTINGCHANGE with the setting's data, to the services that accept
// power events and registered for the setting.
DWORD BroadcastPowerSettingChange(const GUID& setting, std::span<const BYTE> data);
// Makes each sleep this process records (SetSuspendState, platform/power) reach
// the running services and every session's windows as a real sleep's notices
// would: PBT_APMSUSPEND, then at once PBT_APMRESUMEAUTOMATIC, on the thread that
// asked for the sleep. False stops it.
void DeliverSleepNotices(bool deliver);

// A simulated service that runs inside this process.
class IServiceImplementation {
public:
    virtual ~IServiceImplementation() = default;
    // ERROR_SUCCESS, or the Win32 code StartService fails with.
    virtual DWORD StartServiceImplementation() = 0;
    virtual bool IsServiceRunning() const = 0;
};

// Attaches (or with an empty pointer detaches) the implementation of a service.
// Only a weak reference is kept.
void AttachServiceImplementation(std::u16string_view name, std::weak_ptr<IServiceImplementation> implementation);

namespace scmtest {

enum class ScmOp { OpenManager, OpenService, Query, Start, Create, Delete, QueryConfig, ChangeConfig, Control, Dispatcher };

// Writes the service into the database (creating its key) with the start type and
// the current state. ERROR_SUCCESS or the registry's code.
LONG InstallService(std::u16string_view name, DWORD startType, DWORD currentState);
// The next `count` calls of the kind (count < 0: every call until cleared) fail
// with the code. Process-wide.
void InjectFailure(ScmOp op, DWORD code, int count = 1);
void ClearInjectedFailures();
// Overrides KESTROVA_SCM_INPROCESS (nullopt: the environment decides again).
void SetInProcessDispatcher(std::optional<bool> enabled);
// The stop signals the dispatchers of this process have taken so far (delivered
// as SERVICE_CONTROL_STOP, or kept until the service can take it), and a wait
// until the count reaches `count`; false when the time-out passed first.
std::uint64_t StopSignalsTaken();
bool AwaitStopSignalsTaken(std::uint64_t count, std::chrono::milliseconds timeout);

} // namespace scmtest

} // namespace plat
