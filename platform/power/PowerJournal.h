#pragma once
// The power journal ($KESTROVA_ROOT/power/journal.log): one line for each power
// action asked of the simulated machine. A library of its own, over the state
// root and files only, so the desktop's default procedure can record display
// commands without the rest of the power calls.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/WinTypes.h"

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

} // namespace plat
