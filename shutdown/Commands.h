#pragma once
// QXExit as a command-line tool for administrators: the parser of its command
// line, the order in which a run performs what was asked, and its exit codes.
//
// Each argument's first character, upper-cased, selects its meaning (the usage
// text lists the documented words; "Sleep" thus shuts down, any "L..." word but
// "Lock" logs off). What a message box of the program would show goes to `out`
// under its caption.
//
// Exit codes: 0 for an accepted local shutdown, restart, power-off or log-off, and
// for the commands that end at once (View, Kill, the monitor commands,
// TriggerScreenSaver, the usage text, the report); 1 for a run that locked,
// changed the hibernation setting, slept or sent a wake-up (whatever happened),
// for a refused shutdown and for a line that asked for nothing; a remote abort's
// own result; a remote shutdown's connection error.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/base/WinTypes.h"

inline constexpr int kQXExitVersion[4] = {5, 0, 0, 274};

// The captions of the program's message boxes.
inline constexpr std::string_view kInformationCaption = "QXExit Information";
inline constexpr std::string_view kViewCaption = "QXExit - View Running Processes";

// Remote shutdown and abort, as the parser read them.
struct RemoteSettings {
    bool shutdown = false;
    bool abort = false;
    std::optional<std::string> host; // none: this PC
    std::uint32_t timeout = 0;       // seconds
    std::uint32_t reason = 0;        // 0: none
    std::optional<std::string> message;
    std::optional<std::string> user;
    std::optional<std::string> password;
    bool passwordOnCommandLine = false; // visible to every user through /proc
};

struct WakeSettings {
    bool asked = false;
    std::string mac;
    std::string ip; // an address, optionally "/mask"
    std::uint16_t port = 0; // 0: 9
    std::optional<std::string> password;
};

// A command that the parser runs at once, ending the parse.
enum class ImmediateCommand { None, Usage, Kill, View, Monitor, ScreenSaver };

struct CommandLine {
    UINT exitFlags = 0;
    bool logoff = false;
    bool lock = false;
    int sleepKind = 0; // 0 none, 1 sleep, 2 hibernate
    bool oldStyleSleep = false;
    bool disableWake = false;
    int hibernation = 0; // 0 unchanged, 1 off, 2 on
    bool keepPolicies = false;
    bool skipChecks = false;
    RemoteSettings remote;
    WakeSettings wake;

    ImmediateCommand immediate = ImmediateCommand::None;
    std::vector<std::string> killList; // "Kill": names (".exe" added to a bare word) and ids
    bool viewPsapi = false;            // "View" ending in "NT"
    std::intptr_t monitorPower = 0;           // -1 on, 1 low, 2 off
};

// The arguments (the program's name left out, not the service protocol, at least
// one). `environmentPassword` is "QX_PASSWORD" (none when unset); `windows9x`
// says the machine reports the Windows 95 family (old-style sleep by default).
// Reads nothing but its arguments.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments,
                             const std::optional<std::string>& environmentPassword, bool windows9x = false);

// "QXExit v5.0.0.274 - Kestrova Shutdown Utility" and an empty line.
std::string Banner();
std::string UsageText();

// Shows a message box: the caption, then the text, on `out`.
void ShowMessage(std::ostream& out, std::string_view caption, std::string_view text);

// The program's commands (any command line but the service protocol's): no
// argument shows the report; "QX_PASSWORD" from the environment.
int RunCommands(const std::vector<std::string>& arguments, const plat::IClock& clock, std::ostream& out,
                std::ostream& errors);

// Runs what the line asks (after the parse): the exit code.
int RunCommandLine(const CommandLine& line, const plat::IClock& clock, std::ostream& out, std::ostream& errors);

// Kill: every process whose file name matches a name of the list (a name the
// parser gave ".exe" also matches without it) or whose id is an id of the list.
void KillProcesses(const std::vector<std::string>& names);
// View: the process list (header and one line a process).
std::string ProcessListText(bool psapi);

// Registers "QXExitHiddenWindowClass", makes the hidden window
// "QXExitHiddenWindow" on the caller's desktop, waits 100 ms and sends the
// message; gives 0.
int SendToHiddenWindow(UINT message, std::uintptr_t wParam, std::intptr_t lParam, const plat::IClock& clock);
