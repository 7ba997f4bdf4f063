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

// The action names of the journal.
namespace power_action {
inline constexpr std::string_view kLogOff = "LogOff";
inline constexpr std::string_view kShutdown = "Shutdown";
inline constexpr std::string_view kPowerOff = "PowerOff";
inline constexpr std::string_view kReboot = "Reboot";
inline constexpr std::string_view kSuspend = "Suspend";
inline constexpr std::string_view kHibernate = "Hibernate";
inline constexpr std::string_view kExecutionState = "ExecutionState";
inline constexpr std::string_view kDisplayOn = "DisplayOn";
inline constexpr std::string_view kWakeTimer = "WakeTimer";
inline constexpr std::string_view kLock = "Lock";
inline constexpr std::string_view kHiberFile = "HiberFile";
// What the desktop's default procedure does with WM_SYSCOMMAND's display commands.
inline constexpr std::string_view kMonitorPower = "MonitorPower";
inline constexpr std::string_view kScreenSaver = "ScreenSaver";
} // namespace power_action

struct PowerJournalEntry {
    FILETIME time = 0;  // when it was asked (plat::Clock())
    std::string action; // a power_action name
    std::string detail; // the call's arguments
};

// Appends an entry stamped with the process clock's time. Tabs and line ends in
// the detail become blanks. ERROR_SUCCESS or the Win32 code of the failure.
DWORD RecordPowerAction(std::string_view action, std::string_view detail);
// Every entry, oldest first; an absent journal is empty. Lines that are not
// entries (a hand edit) are skipped. Appending never stops for the journal's size,
// but reading it back does: a journal over kPowerJournalMaxReadSize (some 50,000
// entries) is refused with ERROR_FILE_TOO_LARGE until it is cleared. A link, FIFO
// or folder in its place gives ERROR_ACCESS_DENIED, to readers and writers.
inline constexpr std::uint64_t kPowerJournalMaxReadSize = 4u << 20;
DWORD ReadPowerJournal(std::vector<PowerJournalEntry>* entries);
DWORD ClearPowerJournal();
std::string PowerJournalPath();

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
