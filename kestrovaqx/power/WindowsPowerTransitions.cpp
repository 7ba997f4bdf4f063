#include "kestrovaqx/power/WindowsPowerTransitions.h"

#include <spawn.h>

#include <string>

#include "common/ErrorReporting.h"
#include "common/RegistryHelpers.h"
#include "common/SecurityUtils.h"
#include "kestrovaqx/power/WindowsUtilities.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/TrustedFile.h"
#include "platform/identity/Security.h"
#include "platform/nls/Resources.h"
#include "platform/power/PowerActions.h"

extern char** environ;

IPowerTransitionUtils* GetPowerTransitionUtils()
{
    static CWindowsPowerTransitions instance;
    return &instance;
}

CWindowsPowerTransitions::CWindowsPowerTransitions() : m_isNTKernel(WindowsUtilities::IsWindowsNTKernel()) {}

void CWindowsPowerTransitions::ShutOff(ShutOffOptions& options)
{
    CTraceScope trace(u"CWindowsPowerTransitions::ShutOff");
    if (m_isNTKernel) EnableShutdownPrivilege();
    UINT flags = options.reboot ? EWX_REBOOT : (EWX_SHUTDOWN | EWX_POWEROFF);
    if (options.force) flags |= EWX_FORCE;
    if (ExitProgramEnabled()) {
        LogGlobal(qxlog::Info(), u"Calling QXExit");
        if (StartExitProgram(flags)) return;
    }
    LogGlobal(qxlog::Info(), u"Calling ExitWindowsEx");
    if (!plat::ExitWindowsEx(flags, 0)) ThrowOSErrorA(QX_HERE, plat::GetLastError(), "ExitWindowsEx");
}

void CWindowsPowerTransitions::Hibernate()
{
    CTraceScope trace(u"CWindowsPowerTransitions::Hibernate");
    if (WindowsUtilities::IsWindows98()) ThrowSanityFailureA(QX_HERE, "Hibernate is not supported on Windows 98");
    if (!plat::SetSuspendState(TRUE_, FALSE_, FALSE_))
        ThrowOSErrorA(QX_HERE, plat::GetLastError(), "SetSuspendState(HIBERNATE)");
}

void CWindowsPowerTransitions::Suspend()
{
    CTraceScope trace(u"CWindowsPowerTransitions::Suspend");
    if (!plat::SetSuspendState(FALSE_, FALSE_, FALSE_))
        ThrowOSErrorA(QX_HERE, plat::GetLastError(), "SetSuspendState(SUSPEND)");
}

void CWindowsPowerTransitions::EnableShutdownPrivilege()
{
    using namespace plat::sec;
    // The process's own token, reached through a handle on this process.
    const ProcessHandle self = OpenProcess(PROCESS_QUERY_INFORMATION, false, GetCurrentProcessId());
    TokenHandle token;
    const bool opened = self && OpenProcessToken(self, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token);
    const DWORD error = plat::GetLastError();
    if (self) CloseHandle(self);
    if (!opened) {
        ThrowOSErrorA(QX_HERE, error, "OpenProcessToken");
        return;
    }
    if (!token) ThrowSanityFailureA(QX_HERE, "OpenProcessToken returned a NULL process token.");
    // A token without the privilege is left as it is; ExitWindowsEx then says what it says.
    CSecurityUtils::GetInstance().SetPrivilege(token, u"SeShutdownPrivilege", true);
    CloseHandle(token);
}

bool CWindowsPowerTransitions::ExitProgramEnabled()
{
    try {
        const plat::RegKey key = OpenKestrovaQXRegistryKey(KEY_READ);
        return GetRegistryDWORD(key, u"QXExit", 0) != 0;
    } catch (const CQuorlanException&) {
        return false; // logged where it was raised; an unreadable key counts as 0
    }
}

bool CWindowsPowerTransitions::StartExitProgram(UINT flags)
{
    std::u16string servicePath;
    if (plat::GetModuleFileName(plat::GetProgramModule(), servicePath) == 0) return false;
    const auto slash = servicePath.rfind(u'/');
    if (slash == std::u16string::npos) return false;
    const std::u16string path = servicePath.substr(0, slash + 1) + u"QXExit";
    std::string program = plat::Utf16ToUtf8(path);

    // It kills processes and shuts the machine down with the service's rights:
    // nobody else may have been able to change it or put another in its place.
    const plat::files::TrustedFile check = plat::files::TrustedFile::Open(program);
    if (!check.Trusted()) {
        if (check.Fault() == plat::files::TrustFault::Missing || check.Fault() == plat::files::TrustFault::FolderMissing)
            LogGlobal(qxlog::Warn(), u"Could not find {0:%s}; will try to shutdown using ExitWindowsEx", path);
        else
            LogGlobal(qxlog::Warn(), u"Will not start {0:%s}: {1:%s}; will try to shutdown using ExitWindowsEx",
                      path, check.Reason());
        return false;
    }

    std::string flagsText = std::to_string(flags);
    char* argv[] = {program.data(), flagsText.data(), nullptr};
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (err != 0) {
        LogOSErrorA(QX_HERE, plat::Win32FromErrno(err), "CreateProcess");
        return false;
    }
    m_reaper.Watch(pid);
    return true;
}
