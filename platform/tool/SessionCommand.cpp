#include "platform/tool/SessionCommand.h"

#include <pwd.h>
#include <unistd.h>

#include <optional>

#include "platform/base/Clock.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/tool/ToolStatus.h"
#include "platform/window/SessionNotification.h"
#include "platform/window/WindowList.h"

namespace plat::tool {
namespace {

const char* const kUsageText =
    "usage: kplat session [query]\n"
    "       kplat session logon <USER> [/display <X DISPLAY>] [/bus <ADDRESS>] [/runtime <FOLDER>]\n"
    "       kplat session logoff [/inputsync]\n"
    "       kplat session clear\n"
    "       kplat session connect|disconnect|lock|unlock\n";

int Usage(std::ostream& err, const std::string& why) { return UsageError(err, why, kUsageText); }

int Failure(std::ostream& err, DWORD code)
{
    const std::string text = Utf16ToUtf8(SystemMessageText(code));
    err << "ERROR: " << (text.empty() ? "Unknown error" : text) << " (" << code << ")\n";
    return kFailed;
}

int Query(std::ostream& out, std::ostream& err)
{
    std::optional<sec::SimulatedConsole> console;
    if (DWORD rc = sec::ReadSimulatedConsole(&console)) return Failure(err, rc);
    if (!console) {
        out << "Console: this machine's own sessions\n";
    } else {
        out << "Console: simulated (" << sec::SimulatedConsoleFilePath() << ")\n";
        out << "User: " << (console->userName.empty() ? std::string("nobody is logged on") : Utf16ToUtf8(console->userName))
            << "\n";
        if (!console->userName.empty()) {
            out << "State: " << (console->disconnected ? "disconnected" : "connected")
                << (console->locked ? ", locked" : "") << "\n";
            if (!console->display.empty()) out << "Display: " << console->display << "\n";
            if (!console->bus.empty()) out << "Bus: " << console->bus << "\n";
            if (!console->runtimeDir.empty()) out << "Runtime folder: " << console->runtimeDir << "\n";
        }
    }
    return kOk;
}

// The console session's folder, for a user with an account here (with its
// "Users/<user>/" folder), or none: a name without an account still counts as the
// console's user, but no program can run as it.
DWORD PlaceConsoleFolder(const std::optional<uid_t>& uid)
{
    const DWORD session = sec::kSimulatedConsoleSessionId;
    if (!uid) return sec::RemoveSessionFolder(session);
    if (DWORD rc = EnsureStateFolderOwnedBy("Users/" + StateUserName(*uid), *uid)) return rc;
    DWORD rc = sec::EnsureSessionFolder(session, *uid);
    if (rc == ERROR_ACCESS_DENIED) {
        // The folder of the user who was at the console before.
        if (DWORD removed = sec::RemoveSessionFolder(session)) return removed;
        rc = sec::EnsureSessionFolder(session, *uid);
    }
    return rc;
}

std::optional<uid_t> AccountOf(const std::string& name)
{
    struct passwd pw{};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwnam_r(name.c_str(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) return std::nullopt;
    return found->pw_uid;
}

// Changes the logged-on user's session without a new logon.
int Change(const std::string& command, std::ostream& out, std::ostream& err)
{
    if (!IsStateOwner()) return Failure(err, ERROR_ACCESS_DENIED);
    std::optional<sec::SimulatedConsole> console;
    if (DWORD rc = sec::ReadSimulatedConsole(&console)) return Failure(err, rc);
    if (!console || console->userName.empty()) return Failure(err, ERROR_NO_SUCH_LOGON_SESSION);
    if (command == "connect") console->disconnected = false;
    if (command == "disconnect") console->disconnected = true;
    if (command == "lock") console->locked = true;
    if (command == "unlock") console->locked = false;
    if (DWORD rc = sec::WriteSimulatedConsole(console)) return Failure(err, rc);
    // The session's windows that asked for it hear of the change.
    const UINT code = command == "connect"      ? window::WTS_CONSOLE_CONNECT
                      : command == "disconnect" ? window::WTS_CONSOLE_DISCONNECT
                      : command == "lock"       ? window::WTS_SESSION_LOCK
                                                : window::WTS_SESSION_UNLOCK;
    if (window::UseSessionDesktop(sec::kSimulatedConsoleSessionId) == ERROR_SUCCESS)
        window::PostSessionChange(code, sec::kSimulatedConsoleSessionId);
    return Query(out, err);
}

// Before a log-off ends the console's session, its windows are told, as Windows
// tells them before it ends their processes: each gets WM_QUERYENDSESSION, then
// WM_ENDSESSION, both with ENDSESSION_LOGOFF. With /inputsync (tests only) both go
// input-synchronously, so a program that calls out of its answer is refused.
void EndConsoleSession(bool inputSynchronous)
{
    std::optional<sec::SimulatedConsole> console;
    if (sec::ReadSimulatedConsole(&console) != ERROR_SUCCESS || !console || console->userName.empty()) return;
    if (window::UseSessionDesktop(sec::kSimulatedConsoleSessionId) != ERROR_SUCCESS) return;
    constexpr UINT kAnswerMs = 5000;
    window::EndSessionWindows(window::ENDSESSION_LOGOFF, kAnswerMs, inputSynchronous);
}

int Write(const std::optional<sec::SimulatedConsole>& console, std::ostream& out, std::ostream& err)
{
    // Who is at the console is machine state: only its owner changes it.
    if (!IsStateOwner()) return Failure(err, ERROR_ACCESS_DENIED);
    std::optional<uid_t> uid;
    if (console && !console->userName.empty()) {
        const std::string name = Utf16ToUtf8(console->userName);
        uid = AccountOf(name);
        if (!uid) err << "Note: " << name << " has no account here: the session gets no folder, so no program runs in it.\n";
    }
    if (DWORD rc = PlaceConsoleFolder(uid)) {
        if (uid) return Failure(err, rc);
        // Nobody's session follows: the log-off completes whatever its user left
        // in the folder, and what could not be removed is only told.
        const std::string text = Utf16ToUtf8(SystemMessageText(rc));
        err << "Note: the session's folder could not be removed: " << (text.empty() ? "Unknown error" : text) << " ("
            << rc << ")\n";
    }
    if (DWORD rc = sec::WriteSimulatedConsole(console)) return Failure(err, rc);
    return Query(out, err);
}

} // namespace

int RunSessionCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    const std::size_t n = args.size();
    const std::string command = n == 0 ? "query" : args[0];
    if (command == "query" && n <= 1) return Query(out, err);
    if (command == "logon" && n >= 2) {
        const std::u16string user = Utf8ToUtf16(args[1]);
        if (!sec::IsValidConsoleUserName(user)) return Usage(err, "Not a user name: " + args[1]);
        sec::SimulatedConsole console{user};
        console.logonTime = UnixSecondsFromFileTime(Clock().Now());
        // The time is kept to the second: a log-off and a new logon in that
        // second are told apart by the logon's own mark.
        console.logonId = sec::NewLogonId();
        // What the session's programs are started with: the agent the service
        // launches there shows its dialogs on the display.
        for (std::size_t i = 2; i < n; i += 2) {
            const std::u16string sw = ToUpperCopy(Utf8ToUtf16(args[i]));
            std::string* value = sw == u"/DISPLAY" ? &console.display
                                 : sw == u"/BUS"   ? &console.bus
                                 : sw == u"/RUNTIME" ? &console.runtimeDir
                                                     : nullptr;
            if (value == nullptr || !value->empty()) return Usage(err, "Unknown or repeated switch: " + args[i]);
            if (i + 1 == n) return Usage(err, "No value for " + args[i]);
            *value = args[i + 1];
            const bool valid = sw == u"/RUNTIME" ? sec::IsValidRuntimeFolder(*value) : sec::IsValidSessionValue(*value);
            if (!valid) return Usage(err, "Not a value for " + args[i] + ": " + args[i + 1]);
        }
        return Write(console, out, err);
    }
    if (command == "logoff" && (n == 1 || (n == 2 && ToUpperCopy(Utf8ToUtf16(args[1])) == u"/INPUTSYNC"))) {
        if (!IsStateOwner()) return Failure(err, ERROR_ACCESS_DENIED);
        EndConsoleSession(n == 2);
        return Write(sec::SimulatedConsole{}, out, err);
    }
    if (command == "clear" && n == 1) return Write(std::nullopt, out, err);
    if ((command == "connect" || command == "disconnect" || command == "lock" || command == "unlock") && n == 1)
        return Change(command, out, err);
    return Usage(err, "Unknown or incomplete command");
}

} // namespace plat::tool
