#pragma once
// The service control manager stand-in. See README.md.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"

// A handle to the manager or to a service. Never dereferenced.
struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;

// Access rights of the manager and of a service.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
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
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;

struct SERVICE_STATUS {
    DWORD dwServiceType = 0;
    DWORD dwCurrentState = 0;
    DWORD dwControlsAccepted = 0;
    DWORD dwWin32ExitCode = 0;
    DWORD dwServiceSpecificExitCode = 0;
    DWORD dwCheckPoint = 0;
    DWORD dwWaitHint = 0;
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
// Needs SERVICE_START. A simulated service without an implementation is marked
// running at once; an attached implementation is started.
bool StartService(SC_HANDLE service, DWORD argc, const char16_t** argv);
bool CloseServiceHandle(SC_HANDLE handle);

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

enum class ScmOp { OpenManager, OpenService, Query, Start };

// Writes the service into the database (creating its key) with the start type and
// the current state. ERROR_SUCCESS or the registry's code.
LONG InstallService(std::u16string_view name, DWORD startType, DWORD currentState);
// The next `count` calls of the kind (count < 0: every call until cleared) fail
// with the code. Process-wide.
void InjectFailure(ScmOp op, DWORD code, int count = 1);
void ClearInjectedFailures();

} // namespace scmtest

} // namespace plat
