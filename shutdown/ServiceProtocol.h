#pragma once
// QXExit's service protocol: the service starts the program with the ExitWindowsEx
// flags as its one argument; the program applies the process rules of
// "QXExit.ini", waits the configured delay and asks for the shutdown, or cancels.
//
// Exit codes: 0 when the shutdown was asked for and accepted; 1 when a rule
// cancelled it or the shutdown call failed. Any other command line is one of the
// program's commands (Commands.h).
//
// Processes come from the process-wide table (plat::sec::GetProcessTable; the
// program installs the machine's); a process's name is the file name of its
// image path, so a process whose path cannot be read matches no rule.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/base/WinTypes.h"
#include "shutdown/ExitIni.h"

// What a value of the "Processes" section asks for.
enum class ProcessRule {
    None,               // any other value: no effect
    Terminate,          // begins with "Terminate" or "Kill"
    TerminateElseAbort, // ... and ends with "ElseAbort": a failed termination cancels
    Abort,              // "Abort" or "Cancel": a running process cancels
};
ProcessRule ClassifyProcessRule(std::u16string_view value);

// The leading decimal number of the text (0 without one), at most 0xFFFFFFFF.
std::uint32_t LeadingDecimal(std::u16string_view text);

// The flags when the arguments (the program's name left out) are the service
// protocol: exactly one argument, beginning with a decimal digit.
std::optional<UINT> ServiceProtocolFlags(const std::vector<std::string>& arguments);

// Where "QXExit.ini" is, in this order: the service key's "DataDir" (REG_SZ) and
// the file name joined with one '/'; only without that value, "Data/QXExit.ini"
// beside the program's folder; when the chosen path names nothing, "QXExit.ini"
// in the program's folder. nullopt when none of them exists.
std::optional<std::string> FindExitIniPath();

// The file FindExitIniPath names, when it passes the trusted-file check (its
// rules kill processes and can stop every shutdown) and is not over
// kMaxExitIniSize; otherwise nullopt, with a line on `errors` for a file that
// is there but not used.
inline constexpr std::uint64_t kMaxExitIniSize = 1u << 20;
std::optional<CExitIni> LoadExitIni(std::ostream& errors);

// Applies the rules to one process: 0 when a rule cancels the shutdown, else 1.
// A process opened for termination raises *delay to at least 1.
int ApplyProcessRules(std::u16string_view name, DWORD pid, const CExitIni& ini,
                      const std::vector<std::u16string>& keys, std::uint32_t* delay);
// Without a configuration file (the kill command): a key also matches when the
// process id is not 0 and equals the key read as a decimal number, and every
// match is terminated with no further checks. `path` is the listed image path:
// a process whose id went to another program since is left alone.
int ApplyProcessRules(std::u16string_view name, DWORD pid, std::u16string_view path, const CExitIni* ini,
                      const std::vector<std::u16string>& keys, std::uint32_t* delay);
// Every process of the table once, stopping at the first that cancels: 0 then,
// else 1.
int ScanProcesses(const CExitIni& ini, const std::vector<std::u16string>& keys, std::uint32_t* delay);
// The same with the modes the commands need: without keys, the process list of "View" goes
// to *list (header, then "\n%10u  %s" with the id and the upper-cased file name;
// with `psapi`, a process whose program cannot be read is "SYSTEM" for the ids
// 2, 4 and 8 and "[UNKNOWN]" otherwise, else its short name); without `ini`, the
// kill command.
int ScanProcesses(const std::vector<std::u16string>* keys, std::uint32_t* delay, const CExitIni* ini, bool psapi,
                  std::string* list);

struct ExitIniOutcome {
    bool proceed = true;
    std::uint32_t delaySeconds = 0; // the wait before the shutdown
};
// "ShutdownDelay" and the scan.
ExitIniOutcome ApplyExitIni(const CExitIni& ini);

// Finds and applies the file and waits its delay on the clock: 1 when the
// shutdown may go on, 0 when a rule cancelled it (no wait then).
int RunExitIniRules(const plat::IClock& clock, std::ostream& errors);

// Enables the shutdown privilege of the process's token: 0 (also on the Windows
// 9x family, which has none), -1 when the token cannot be opened, else the error
// the adjustment left (ERROR_NOT_ALL_ASSIGNED).
int EnablePrivilegeForShutdown();

// The program: the exit code for the arguments (the program's name left out).
// The service protocol, else the commands (Commands.h); message boxes go to
// `out`, problems to `errors`.
int QXExitMain(const std::vector<std::string>& arguments, const plat::IClock& clock, std::ostream& out,
               std::ostream& errors);
