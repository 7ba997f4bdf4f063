#include "shutdown/Commands.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/osversion/OsVersion.h"
#include "platform/power/PowerActions.h"
#include "platform/power/PowerPolicy.h"
#include "platform/window/Messages.h"
#include "shutdown/RemoteCommands.h"
#include "shutdown/ServiceProtocol.h"
#include "shutdown/SystemReport.h"

namespace {

constexpr UINT kShutdownKinds = EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF;

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Upper(x) == Upper(y); });
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// At least `minimum` characters, ending in `suffix` (without regard to case).
bool EndsWithNoCase(std::string_view text, std::size_t minimum, std::string_view suffix)
{
    return text.size() >= minimum && text.size() >= suffix.size() &&
           EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::uint32_t Leading(std::string_view text) { return LeadingDecimal(plat::Utf8ToUtf16(text)); }

bool IsWindows9x()
{
    OSVERSIONINFOEX version;
    return plat::GetVersionEx(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
}

// "Initiate" and "Abort" with their options, from `index` (the first option).
void ParseRemote(const std::vector<std::string>& args, std::size_t index, bool shutdown,
                 const std::optional<std::string>& environmentPassword, CommandLine* line)
{
    RemoteSettings& r = line->remote;
    if (index < args.size() && !args[index].empty() && args[index][0] == '@') {
        const std::string host = args[index].substr(1);
        if (!host.empty() && host != "." && host != "(local)" && host != "localhost") r.host = host;
        ++index;
    }
    if (index < args.size() && !args[index].empty() && args[index][0] == '#') r.timeout = Leading(args[index++].substr(1));
    if (index < args.size() && !args[index].empty() && args[index][0] == '%') r.reason = Leading(args[index++].substr(1));
    if (shutdown) {
        if (index >= args.size()) return;
        if (!args[index].empty()) r.message = args[index];
        ++index;
    }
    if (index >= args.size()) return;
    r.user = args[index++];
    if (index < args.size()) {
        r.password = args[index];
        r.passwordOnCommandLine = true;
    } else {
        r.password = environmentPassword;
    }
}

// "WAKE" at `index`: true when its two arguments follow (the parse then ends).
bool ParseWake(const std::vector<std::string>& args, std::size_t index, CommandLine* line)
{
    if (args.size() - index - 1 < 2) return false;
    WakeSettings& w = line->wake;
    w.asked = true;
    w.mac = args[index + 1];
    w.ip = args[index + 2];
    std::size_t next = index + 3;
    if (next < args.size() && !args[next].empty() && args[next][0] >= '0' && args[next][0] <= '9') {
        w.port = static_cast<std::uint16_t>(Leading(args[next]));
        ++next;
    }
    if (next < args.size()) w.password = args[next];
    return true;
}

} // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args, const std::optional<std::string>& environmentPassword,
                             bool windows9x)
{
    CommandLine line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const char first = arg.empty() ? '\0' : Upper(arg[0]);
        switch (first) {
        case '!': line.skipChecks = true; break;
        case '@':
        case 'I':
            line.remote.shutdown = true;
            if ((line.exitFlags & kShutdownKinds) == 0) line.exitFlags |= EWX_POWEROFF;
            ParseRemote(args, first == '@' ? i : i + 1, true, environmentPassword, &line);
            return line;
        case 'A':
            line.remote.abort = true;
            ParseRemote(args, i + 1, false, environmentPassword, &line);
            return line;
        case 'D': line.disableWake = true; break;
        case 'F': line.exitFlags |= StartsWithNoCase(arg, "ForceIf") ? EWX_FORCEIFHUNG : EWX_FORCE; break;
        case 'H':
            if (EndsWithNoCase(arg, 3, "On")) {
                line.hibernation = 2;
            } else if (EndsWithNoCase(arg, 4, "Set")) {
                line.hibernation = 2;
                line.keepPolicies = true;
            } else if (EndsWithNoCase(arg, 4, "Off")) {
                line.hibernation = 1;
            } else {
                line.sleepKind = 2;
            }
            break;
        case 'K':
            line.immediate = ImmediateCommand::Kill;
            if (args.size() >= 2) {
                for (std::size_t k = i + 1; k < args.size(); ++k) {
                    std::string name = args[k];
                    if (name.find('.') == std::string::npos && Leading(name) == 0) name += ".exe";
                    line.killList.push_back(std::move(name));
                }
            }
            return line;
        case 'L':
            if (EqualsNoCase(arg, "Lock"))
                line.lock = true;
            else
                line.logoff = true;
            break;
        case 'M':
            line.immediate = ImmediateCommand::Monitor;
            line.monitorPower = EndsWithNoCase(arg, 4, "Low") ? 1 : EndsWithNoCase(arg, 3, "On") ? -1 : 2;
            return line;
        case 'O':
        case 'P': line.exitFlags |= EWX_POWEROFF; break;
        case 'R': line.exitFlags |= EWX_REBOOT; break;
        case 'S':
            if (!StartsWithNoCase(arg, "Su")) {
                line.exitFlags |= EWX_SHUTDOWN;
                break;
            }
            line.sleepKind = 1;
            if (arg.find('9') != std::string::npos)
                line.oldStyleSleep = true;
            else if (arg.find('2') != std::string::npos)
                line.oldStyleSleep = false;
            else if (windows9x)
                line.oldStyleSleep = true;
            break;
        case 'T': line.immediate = ImmediateCommand::ScreenSaver; return line;
        case 'V':
            line.immediate = ImmediateCommand::View;
            line.viewPsapi = EndsWithNoCase(arg, 3, "NT");
            return line;
        case 'W':
            if (ParseWake(args, i, &line)) return line;
            break;
        default: line.immediate = ImmediateCommand::Usage; return line;
        }
    }
    return line;
}

std::string Banner()
{
    char text[96];
    std::snprintf(text, sizeof text, "QXExit v%d.%d.%d.%d - Kestrova Shutdown Utility\n\n", kQXExitVersion[0],
                  kQXExitVersion[1], kQXExitVersion[2], kQXExitVersion[3]);
    return text;
}

std::string UsageText()
{
    return Banner() +
           "Command Line Options: (* = Not supported on all Platforms)\n"
           "     Logout = Logout Current User\n"
           "     Shutdown = Shutdown Computer\n"
           "     Reboot = Reboot Computer\n"
           "  * PowerOff = Shutdown and Power Off Computer\n"
           "  * Suspend = Suspend Computer (Standby)\n"
           "  * Suspend9x = Try Win95/98 type Suspend\n"
           "  * Suspend2k = Try Win2000/XP type Suspend\n"
           "  * Hibernate = Hibernate Computer\n"
           "  * Lock = Lock Workstation (Win2000/XP)\n"
           "\n"
           "Other Options:\n"
           "     Force = Force Applications to Quit w/o Saving\n"
           "  * ForceIfHung = Force Applications to Quit only if they Don't Respond\n"
           "  * DisableWake = Disable Wakeup Events in Win2000/XP type Suspends\n"
           "  * HiberOn = Enable Hibernation (Win2000/XP) [Admin only]\n"
           "  * HiberOff = Disable Hibernation (Win2000/XP) [Admin only]\n"
           "  * HiberSet = Enable Hibernation, but DO NOT Set Power Button and\n"
           "                       Battery Discharge Policy to Hibernate [Admin Only]\n"
           "     View = View Running Processes\n"
           "     Kill process ...  = Kill Process(es) by Process Name or PID\n"
           "     MonitorOff = Turn Off Monitor (also MonitorLow and MonitorOn)\n"
           "     TriggerScreenSaver = Activate Default Screen Saver (if any)\n"
           "  * Initiate  [@host]  [#timeout]  [%reason]  [Msg]  [User]  [Passwd]  =\n"
           "         Use InitiateSystemShutdown with optional hostname, timeout,\n"
           "         reason code, Message, and User/Password (NT/2000/XP)\n"
           "  * Abort  [@host]  [User]  [Passwd]  = Abort Shutdown started by\n"
           "         InitiateSystemShutdown. Requires Timeout (NT/2000/XP)\n"
           "\n"
           "Wake-On-LAN Options:\n"
           "     WAKE  MAC  IP[/Subnet]  [Port]  [HexPwd]  = Send a WOL Magic Packet\n"
           "     to a MAC Address and IP Broadcast Address & optional Port/Passwd\n"
           "\n"
           "Example:  QXExit  WAKE  01:23:45:67:89:AB  192.168.1.123/255.255.255.0\n"
           "   -- or --   QXExit  WAKE  01:23:45:67:89:AB  192.168.1.255  9  7F5E9C41";
}

void ShowMessage(std::ostream& out, std::string_view caption, std::string_view text)
{
    out << caption << "\n" << text << "\n";
    out.flush();
}

int SendToHiddenWindow(UINT message, std::uintptr_t wParam, std::intptr_t lParam, const plat::IClock& clock)
{
    using namespace plat::window;
    WNDCLASSEXW wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = [](HWND window, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        if (msg == WM_DESTROY) {
            PostQuitMessage(0);
            return 0;
        }
        return DefWindowProcW(window, msg, wp, lp);
    };
    wc.lpszClassName = u"QXExitHiddenWindowClass";
    RegisterClassExW(&wc); // a second send in the same process finds it registered
    // Never shown, so its place and size do not matter (the simulated desktop has
    // no default placement).
    const HWND window =
        CreateWindowExW(0, u"QXExitHiddenWindowClass", u"QXExitHiddenWindow", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, 0, 0);
    if (window == 0) return 0;
    {
        std::mutex mutex;
        std::condition_variable cv;
        std::unique_lock lock(mutex);
        clock.WaitUntil(clock.Monotonic() + plat::kTicksPerSecond / 10, lock, cv, nullptr);
    }
    SendMessageW(window, message, wParam, lParam);
    DestroyWindow(window);
    return 0;
}

void KillProcesses(const std::vector<std::string>& names)
{
    if (names.empty()) return;
    std::vector<std::u16string> keys;
    for (const std::string& name : names) keys.push_back(plat::Utf8ToUtf16(name));
    ScanProcesses(&keys, nullptr, nullptr, false, nullptr);
}

std::string ProcessListText(bool psapi)
{
    std::string list;
    ScanProcesses(nullptr, nullptr, nullptr, psapi, &list);
    return list;
}

namespace {

void ApplyHibernationSetting(const CommandLine& line)
{
    bool allowed = line.skipChecks;
    if (!allowed) {
        OSVERSIONINFOEX version;
        allowed = plat::GetVersionEx(&version) && version.wProductType != VER_NT_DOMAIN_CONTROLLER &&
                  (version.wSuiteMask & VER_SUITE_TERMINAL) == 0;
    }
    if (!allowed) return;
    BOOLEAN reserve = line.hibernation == 2 ? 1 : 0;
    const NTSTATUS status = plat::CallNtPowerInformation(SystemReserveHiberFile, &reserve, sizeof reserve, nullptr, 0);
    if (line.hibernation != 2 || line.keepPolicies || status != 0) return;
    GLOBAL_POWER_POLICY global;
    POWER_POLICY policy;
    UINT scheme = 0;
    if (!plat::GetCurrentPowerPolicies(&global, &policy) || !plat::GetActivePwrScheme(&scheme)) return;
    global.user.PowerButtonAc.Action = PowerActionHibernate;
    global.user.PowerButtonDc.Action = PowerActionHibernate;
    SYSTEM_POWER_LEVEL& critical = global.user.DischargePolicy[DISCHARGE_POLICY_CRITICAL];
    critical.Enable = 1;
    critical.PowerPolicy.Action = PowerActionHibernate;
    critical.MinSystemState = PowerSystemHibernate;
    plat::SetActivePwrScheme(scheme, &global, &policy);
}

void Sleep(const CommandLine& line)
{
    const bool hibernate = line.sleepKind == 2;
    const bool allowed =
        line.skipChecks || (hibernate ? plat::IsPwrHibernateAllowed() != 0 : plat::IsPwrSuspendAllowed() != 0);
    if (!allowed) return;
    const BOOL force = (line.exitFlags & (EWX_FORCE | EWX_FORCEIFHUNG)) != 0 ? TRUE_ : FALSE_;
    if (line.oldStyleSleep) {
        if (EnablePrivilegeForShutdown() == 0) plat::SetSystemPowerState(hibernate ? FALSE_ : TRUE_, force);
        return;
    }
    plat::SetSuspendState(hibernate ? TRUE_ : FALSE_, force, line.disableWake ? TRUE_ : FALSE_);
}

} // namespace

int RunCommandLine(const CommandLine& line, const plat::IClock& clock, std::ostream& out, std::ostream& errors)
{
    if (line.remote.passwordOnCommandLine) {
        errors << "QXExit: warning: a password on the command line can be read by every user of this machine; "
                  "set QX_PASSWORD instead\n";
    }
    switch (line.immediate) {
    case ImmediateCommand::Usage: ShowMessage(out, kInformationCaption, UsageText()); return 0;
    case ImmediateCommand::Kill: KillProcesses(line.killList); return 0;
    case ImmediateCommand::View: {
        const std::string list = ProcessListText(line.viewPsapi);
        if (!list.empty()) ShowMessage(out, kViewCaption, list);
        return 0;
    }
    case ImmediateCommand::Monitor:
        SendToHiddenWindow(plat::window::WM_SYSCOMMAND, plat::window::SC_MONITORPOWER, line.monitorPower, clock);
        return 0;
    case ImmediateCommand::ScreenSaver:
        SendToHiddenWindow(plat::window::WM_SYSCOMMAND, plat::window::SC_SCREENSAVE, 0, clock);
        return 0;
    case ImmediateCommand::None: break;
    }

    if (line.lock) plat::LockWorkStation();
    if (line.hibernation != 0) ApplyHibernationSetting(line);
    if (line.sleepKind != 0) Sleep(line);
    if (line.wake.asked) SendWakeOnLan(line.wake, errors);
    std::optional<int> abortResult;
    if (line.remote.abort) abortResult = AbortRemoteShutdown(line.remote);
    if (line.lock || line.hibernation != 0 || line.sleepKind != 0 || line.wake.asked || line.remote.abort)
        return abortResult.value_or(1);

    if ((line.exitFlags & kShutdownKinds) != 0)
        return ShutdownOrInitiate(line.exitFlags, line.remote, errors);
    if (line.logoff) {
        if (plat::ExitWindowsEx(EWX_LOGOFF | (line.exitFlags & (EWX_FORCE | EWX_FORCEIFHUNG)), 0)) return 0;
        return 1;
    }
    return 1;
}

int RunCommands(const std::vector<std::string>& arguments, const plat::IClock& clock, std::ostream& out,
                std::ostream& errors)
{
    if (arguments.empty()) {
        ShowMessage(out, kInformationCaption, SystemReportText(clock));
        return 0;
    }
    const char* environmentPassword = std::getenv("QX_PASSWORD");
    const CommandLine line = ParseCommandLine(
        arguments, environmentPassword ? std::optional<std::string>(environmentPassword) : std::nullopt,
        IsWindows9x());
    return RunCommandLine(line, clock, out, errors);
}
