#include "common/SecurityUtils.h"

#include <cstdio>
#include <vector>

#include "common/ErrorReporting.h"
#include "platform/base/WinError.h"

using namespace plat::sec;

CSecurityUtils& CSecurityUtils::GetInstance()
{
    static CSecurityUtils instance;
    return instance;
}

bool CSecurityUtils::SetPrivilege(TokenHandle token, const char16_t* privilege, bool enable) const
{
    LUID luid;
    if (!LookupPrivilegeValue(nullptr, privilege, &luid)) {
        LogOSError(QX_HERE, plat::GetLastError(), u"Call to LookupPrivilegeValue failed.");
        return false;
    }
    AdjustTokenPrivileges(token, false, {{luid, enable ? SE_PRIVILEGE_ENABLED : 0u}});
    DWORD error = plat::GetLastError();
    if (error != ERROR_SUCCESS) {
        Log(qxlog::Debug(), u"Call to AdjustTokenPrivileges failed, error={0:%d}", error);
        return false;
    }
    return true;
}

bool CSecurityUtils::GetTextualSid(const Sid* sid, char16_t* buffer, DWORD* size) const
{
    if (!IsValidSid(sid) || size == nullptr) return false;
    const auto& sub = sid->SubAuthorities();
    const DWORD needed = static_cast<DWORD>((28 + 12 * sub.size()) * sizeof(char16_t));
    if (*size < needed || buffer == nullptr) {
        *size = needed;
        plat::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    char text[256];
    int length = std::snprintf(text, sizeof text, "S-%lu-", 1ul);
    const BYTE* a = sid->Authority().Value;
    if (a[0] != 0 || a[1] != 0) {
        length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                                "0x%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx", a[0], a[1], a[2], a[3], a[4], a[5]);
    } else {
        unsigned long value = (static_cast<unsigned long>(a[2]) << 24) | (static_cast<unsigned long>(a[3]) << 16) |
                              (static_cast<unsigned long>(a[4]) << 8) | a[5];
        length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "%lu", value);
    }
    for (DWORD s : sub) {
        length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "-%lu",
                                static_cast<unsigned long>(s));
    }
    for (int i = 0; i < length; ++i) buffer[i] = static_cast<char16_t>(text[i]);
    buffer[length] = u'\0';
    return true;
}

bool CSecurityUtils::GetProcessOwnerSid(ProcessHandle process, std::unique_ptr<Sid>* owner) const
{
    if (owner == nullptr) return false;
    TokenHandle token;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
    Sid user;
    bool ok = GetTokenUser(token, &user);
    CloseHandle(token);
    if (!ok) return false;
    *owner = std::make_unique<Sid>(std::move(user));
    return true;
}

std::u16string CSecurityUtils::GetProcessOwnerSidAsWSTR(ProcessHandle process) const
{
    std::unique_ptr<Sid> owner;
    if (!GetProcessOwnerSid(process, &owner)) return {};
    char16_t buffer[256];
    DWORD size = sizeof buffer;
    if (!GetTextualSid(owner.get(), buffer, &size)) return {};
    return buffer;
}

bool CSecurityUtils::IsInteractiveProcess(ProcessHandle process) const
{
    TokenHandle token;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
    std::vector<SidAndAttributes> groups;
    bool ok = GetTokenGroups(token, &groups);
    CloseHandle(token);
    if (!ok) return false;
    bool local = false, logon = false, interactive = false;
    for (const auto& g : groups) {
        local |= g.sid == LocalSid();
        logon |= IsLogonSid(g.sid);
        interactive |= g.sid == InteractiveSid();
    }
    return local && logon && interactive;
}

ProcessHandle CSecurityUtils::GetInteractiveProcessHandle() const
{
    ProcessHandle found;
    // Only the session at the console counts: with several users logged on, the one
    // in front of the machine is the logged-in user.
    const DWORD console = WTSGetActiveConsoleSessionId();
    if (console != kNoConsoleSession) {
        std::vector<DWORD> ids(16);
        DWORD bytes = 0;
        for (;;) {
            if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) {
                bytes = 0;
                break;
            }
            if (bytes < ids.size() * sizeof(DWORD)) break;
            ids.resize(ids.size() + 16);
        }
        ids.resize(bytes / sizeof(DWORD));
        for (DWORD pid : ids) {
            DWORD session = 0;
            if (!ProcessIdToSessionId(pid, &session) || session != console) continue;
            ProcessHandle process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, false, pid);
            if (!process) continue;
            if (IsInteractiveProcess(process)) {
                found = process;
                break;
            }
            CloseHandle(process);
        }
    }
    Log(qxlog::Debug(), u"GetInteractiveProcessHandle -> Returning 0x{0:%x}", static_cast<std::uint32_t>(found.value));
    return found;
}

bool CSecurityUtils::HasInteractiveProcess() const
{
    ProcessHandle process = GetInteractiveProcessHandle();
    if (!process) return false;
    CloseHandle(process);
    return true;
}

void CSecurityUtils::EnsureDesktop(WinStaHandle* oldStation, DesktopHandle* oldDesktop, WinStaHandle* station,
                                   DesktopHandle* desktop) const
{
    *oldStation = GetProcessWindowStation();
    *oldDesktop = GetThreadDesktop(GetCurrentThreadId());
    *station = OpenWindowStation(u"WinSta0", false, MAXIMUM_ALLOWED);
    *desktop = {};
    if (*station && SetProcessWindowStation(*station)) {
        *desktop = OpenDesktop(u"Default", 0, false, MAXIMUM_ALLOWED);
        if (*desktop) SetThreadDesktop(*desktop);
    }
}

void CSecurityUtils::RevertDesktop(WinStaHandle* oldStation, DesktopHandle* oldDesktop, WinStaHandle* station,
                                   DesktopHandle* desktop) const
{
    if (*oldStation) SetProcessWindowStation(*oldStation);
    if (*oldDesktop) SetThreadDesktop(*oldDesktop);
    if (*desktop) CloseDesktop(*desktop);
    if (*station) CloseWindowStation(*station);
    *oldStation = {};
    *oldDesktop = {};
    *station = {};
    *desktop = {};
}
