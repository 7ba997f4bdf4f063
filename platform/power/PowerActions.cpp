#include "platform/power/PowerActions.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "platform/base/Clock.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/power/StateFile.h"
#include "platform/stateroot/StateRoot.h"

namespace {

std::mutex g_lock;
std::map<std::string, DWORD, std::less<>> g_failures;

thread_local EXECUTION_STATE t_executionState = ES_CONTINUOUS;

std::atomic<plat::SleepNoticeSender> g_sleepNoticeSender{nullptr};

// The injected failure of a function, 0 when none.
DWORD InjectedFailure(std::string_view function)
{
    std::lock_guard<std::mutex> guard(g_lock);
    const auto it = g_failures.find(function);
    return it == g_failures.end() ? 0 : it->second;
}

std::string Hex(DWORD value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

// Records the action, or fails with the injected code. True on success.
bool Perform(std::string_view function, std::string_view action, const std::string& detail)
{
    DWORD rc = InjectedFailure(function);
    if (rc == 0) rc = plat::RecordPowerAction(action, detail);
    if (rc == 0) return true;
    plat::SetLastError(rc);
    return false;
}


} // namespace

namespace plat {

BOOL ExitWindowsEx(UINT flags, DWORD reason)
{
    std::string_view action = power_action::kLogOff;
    if (flags & EWX_REBOOT) {
        action = power_action::kReboot;
    } else if (flags & EWX_POWEROFF) {
        action = power_action::kPowerOff;
    } else if (flags & EWX_SHUTDOWN) {
        action = power_action::kShutdown;
    }
    const std::string detail = "flags=" + std::to_string(flags) + " reason=" + std::to_string(reason);
    return Perform("ExitWindowsEx", action, detail) ? TRUE_ : FALSE_;
}

BOOL SetSuspendState(BOOL hibernate, BOOL force, BOOL wakeupEventsDisabled)
{
    const std::string detail = "force=" + std::to_string(force != 0) +
                               " wakeupEventsDisabled=" + std::to_string(wakeupEventsDisabled != 0);
    if (!Perform("SetSuspendState", hibernate ? power_action::kHibernate : power_action::kSuspend, detail))
        return FALSE_;
    if (SleepNoticeSender sender = g_sleepNoticeSender.load()) sender(hibernate != 0);
    return TRUE_;
}

BOOL SetSystemPowerState(BOOL suspend, BOOL force)
{
    const std::string detail = "force=" + std::to_string(force != 0) + " call=SetSystemPowerState";
    if (!Perform("SetSystemPowerState", suspend ? power_action::kSuspend : power_action::kHibernate, detail))
        return FALSE_;
    if (SleepNoticeSender sender = g_sleepNoticeSender.load()) sender(suspend == 0);
    return TRUE_;
}

BOOL LockWorkStation()
{
    if (const DWORD injected = InjectedFailure("LockWorkStation")) {
        SetLastError(injected);
        return FALSE_;
    }
    std::optional<sec::SimulatedConsole> console;
    DWORD rc = sec::ReadSimulatedConsole(&console);
    if (rc == ERROR_SUCCESS && (!console || console->userName.empty())) rc = ERROR_NO_SUCH_LOGON_SESSION;
    // The journal first: a lock it cannot record is not made.
    if (rc == ERROR_SUCCESS) rc = RecordPowerAction(power_action::kLock, "user=" + Utf16ToUtf8(console->userName));
    if (rc == ERROR_SUCCESS && !console->locked) {
        console->locked = true;
        rc = sec::WriteSimulatedConsole(console);
    }
    if (rc == ERROR_SUCCESS) return TRUE_;
    SetLastError(rc);
    return FALSE_;
}

void SetSleepNoticeSender(SleepNoticeSender sender) noexcept { g_sleepNoticeSender.store(sender); }

EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags)
{
    // A session's program cannot write the journal; Windows answers it all the
    // same, so only the machine's owner records the call.
    if (IsStateOwner() && !Perform("SetThreadExecutionState", power_action::kExecutionState, Hex(flags))) return 0;
    const EXECUTION_STATE previous = t_executionState;
    if (flags & ES_CONTINUOUS) t_executionState = flags;
    return previous;
}

void SetPowerActionFailure(std::string_view function, DWORD code)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (code == 0)
        g_failures.erase(std::string(function));
    else
        g_failures[std::string(function)] = code;
}

} // namespace plat
