#pragma once
// The power actions the service asks of the machine: shut down, restart, power
// off, suspend, hibernate, keep awake, turn the display on, set a wake timer.
// None is ever performed: each is recorded in the power journal
// ($KESTROVA_ROOT/power/journal.log), one line a request, so tests, the demo and
// an administrator (`kplat power journal`) can see what was asked and when.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/WinTypes.h"
#include "platform/power/PowerJournal.h"

using UINT = std::uint32_t;
using EXECUTION_STATE = DWORD;

inline constexpr UINT EWX_LOGOFF = 0;
inline constexpr UINT EWX_SHUTDOWN = 1;
inline constexpr UINT EWX_REBOOT = 2;
inline constexpr UINT EWX_FORCE = 4;
inline constexpr UINT EWX_POWEROFF = 8;
inline constexpr UINT EWX_FORCEIFHUNG = 0x10;

inline constexpr EXECUTION_STATE ES_SYSTEM_REQUIRED = 0x00000001u;
inline constexpr EXECUTION_STATE ES_DISPLAY_REQUIRED = 0x00000002u;
inline constexpr EXECUTION_STATE ES_AWAYMODE_REQUIRED = 0x00000040u;
inline constexpr EXECUTION_STATE ES_CONTINUOUS = 0x80000000u;

namespace plat {

// Recorded as Reboot (EWX_REBOOT), PowerOff (EWX_POWEROFF), Shutdown
// (EWX_SHUTDOWN) or LogOff, with the flags and the reason. FALSE_ with the last
// error when the journal cannot be written or a failure was injected.
BOOL ExitWindowsEx(UINT flags, DWORD reason);
// Recorded as Hibernate or Suspend with the three flags. Once recorded, the
// installed sleep-notice sender (if any) is called on this thread before the
// call returns, as the system's notices come while a real sleep is under way.
BOOL SetSuspendState(BOOL hibernate, BOOL force, BOOL wakeupEventsDisabled);

// The older sleep call: recorded as Suspend (suspend set) or Hibernate, its
// detail naming the call; the sleep-notice sender as SetSuspendState.
BOOL SetSystemPowerState(BOOL suspend, BOOL force);

// Locks the console session when somebody is logged on at the simulated console
// (ConsoleSession.h) and records Lock. FALSE_ with ERROR_NO_SUCH_LOGON_SESSION (1312) when
// nobody is, with the failure when the console file or the journal cannot be
// written (ERROR_ACCESS_DENIED for a session's program: only the machine's owner
// changes the console).
BOOL LockWorkStation();

// The simulated machine never sleeps, but the running services must hear of
// each sleep it records as of a real one (of zero length): whoever delivers the
// system's notices to services installs the sender (nullptr removes it).
using SleepNoticeSender = void (*)(bool hibernate);
void SetSleepNoticeSender(SleepNoticeSender sender) noexcept;
// Recorded as ExecutionState with the flags in hexadecimal. Returns the calling
// thread's previous continuous state (ES_CONTINUOUS at first), 0 on failure.
EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags);

// For tests: makes every later call of the function ("ExitWindowsEx",
// "SetSuspendState", "SetSystemPowerState", "LockWorkStation",
// "SetThreadExecutionState") fail with the code; 0 clears it.
void SetPowerActionFailure(std::string_view function, DWORD code);

} // namespace plat
