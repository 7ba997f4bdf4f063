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

// The console session's folder for a user with an account here (with its
// "Users/<user>/" folder): a folder of the user who was at the console before
// is set aside first.
DWORD PlaceConsoleFolder(uid_t uid)
{
    const DWORD session = sec::kSimulatedConsoleSessionId;
    if (DWORD rc = EnsureStateFolderOwnedBy("Users/" + StateUserName(uid), uid)) return rc;
    DWORD rc = sec::EnsureSessionFolder(session, uid);
    if (rc == ERROR_ACCESS_DENIED) {
        if (DWORD removed = sec::RemoveSessionFolder(session)) return removed;
        rc = sec::EnsureSessionFolder(session, uid);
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
    {
        sec::ConsoleRecordLock lock;
        if (DWORD rc = lock.Acquire()) return Failure(err, rc);
        std::optional<sec::SimulatedConsole> console;
        if (DWORD rc = sec::ReadSimulatedConsole(&console)) return Failure(err, rc);
        if (!console || console->userName.empty()) return Failure(err, ERROR_NO_SUCH_LOGON_SESSION);
        if (command == "connect") console->disconnected = false;
        if (command == "disconnect") console->disconnected = true;
        if (command == "lock") console->locked = true;
        if (command == "unlock") console->locked = false;
        if (DWORD rc = sec::WriteSimulatedConsole(console)) return Failure(err, rc);
    }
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

// Writes the record, under its lock: a user's session gets its folder first; a
// record without a user has the session's folder set aside after it (quick: the
// emptying is the service's). `ending`, for a log-off, is the record it read
// before it told the session's windows: the log-off changes nothing unless the
// record still holds that logon.
int Write(const std::optional<sec::SimulatedConsole>& console, std::ostream& out, std::ostream& err,
          const std::optional<std::optional<sec::SimulatedConsole>>& ending = std::nullopt)
{
    // Who is at the console is machine state: only its owner changes it.
    if (!IsStateOwner()) return Failure(err, ERROR_ACCESS_DENIED);
    std::optional<uid_t> uid;
    if (console && !console->userName.empty()) {
        const std::string name = Utf16ToUtf8(console->userName);
        uid = AccountOf(name);
        if (!uid) err << "Note: " << name << " has no account here: the session gets no folder, so no program runs in it.\n";
    }
    {
        sec::ConsoleRecordLock lock;
        if (DWORD rc = lock.Acquire()) return Failure(err, rc);
        if (ending) {
            std::optional<sec::SimulatedConsole> now;
            if (DWORD rc = sec::ReadSimulatedConsole(&now)) return Failure(err, rc);
            if (!sec::SameConsoleLogon(*ending, now)) {
                err << "Note: " << (now && !now->userName.empty() ? Utf16ToUtf8(now->userName) : std::string("somebody"))
                    << " logged on while the log-off ran: that logon stays.\n";
                return Failure(err, ERROR_NO_SUCH_LOGON_SESSION);
            }
        }
        const bool user = console && !console->userName.empty();
        if (user && uid) {
            if (DWORD rc = PlaceConsoleFolder(*uid)) return Failure(err, rc);
        }
        if (DWORD rc = sec::WriteSimulatedConsole(console)) return Failure(err, rc);
        if (!user || !uid) {
            // Nobody's session follows: the log-off completes whatever its user
            // left in the folder, and what could not be moved is only told.
            if (DWORD rc = sec::RemoveSessionFolder(sec::kSimulatedConsoleSessionId)) {
                const std::string text = Utf16ToUtf8(SystemMessageText(rc));
                err << "Note: the session's folder could not be removed: " << (text.empty() ? "Unknown error" : text)
                    << " (" << rc << ")\n";
            }
        }
    }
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
        std::optional<sec::SimulatedConsole> ending;
        if (DWORD rc = sec::ReadSimulatedConsole(&ending)) return Failure(err, rc);
        EndConsoleSession(n == 2);
        return Write(sec::SimulatedConsole{}, out, err, ending);
    }
    if (command == "clear" && n == 1) return Write(std::nullopt, out, err);
    if ((command == "connect" || command == "disconnect" || command == "lock" || command == "unlock") && n == 1)
        return Change(command, out, err);
    return Usage(err, "Unknown or incomplete command");
}

} // namespace plat::tool
