#include "platform/identity/Security.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/identity/HandleTable.h"

namespace plat::sec {

// ---- handle table ----------------------------------------------------------------

namespace detail {
namespace {
struct Handles {
    std::mutex mutex;
    std::map<std::uintptr_t, HandleEntry> entries;
    std::uintptr_t next = 0x1000;
};
Handles& Table()
{
    static Handles handles;
    return handles;
}
} // namespace

std::uintptr_t AddHandle(HandleEntry entry)
{
    Handles& h = Table();
    std::lock_guard lock(h.mutex);
    std::uintptr_t value = h.next;
    h.next += 4;
    h.entries.emplace(value, std::move(entry));
    return value;
}

std::optional<HandleEntry> FindHandle(std::uintptr_t value, HandleKind kind)
{
    Handles& h = Table();
    std::lock_guard lock(h.mutex);
    auto it = h.entries.find(value);
    if (it == h.entries.end() || it->second.kind != kind) return std::nullopt;
    return it->second;
}

bool RemoveHandle(std::uintptr_t value, HandleKind kind)
{
    std::shared_ptr<TokenObject> released; // dropped after the lock
    Handles& h = Table();
    std::lock_guard lock(h.mutex);
    auto it = h.entries.find(value);
    if (it == h.entries.end() || it->second.kind != kind) return false;
    released = std::move(it->second.token);
    h.entries.erase(it);
    return true;
}
} // namespace detail

using detail::HandleKind;

std::size_t OpenHandleCount()
{
    auto& h = detail::Table();
    std::lock_guard lock(h.mutex);
    return h.entries.size();
}

// ---- processes -------------------------------------------------------------------

namespace {

bool Fail(DWORD error)
{
    plat::SetLastError(error);
    return false;
}

bool Succeed()
{
    plat::SetLastError(ERROR_SUCCESS);
    return true;
}

thread_local std::shared_ptr<TokenObject> t_impersonation;

std::shared_ptr<TokenObject> ProcessOwnToken()
{
    static const std::shared_ptr<TokenObject> kFallback = std::make_shared<TokenObject>(MakeLocalSystemToken());
    if (auto own = GetProcessTable()->Find(GetCurrentProcessId()); own && own->token) return own->token;
    return kFallback;
}

std::optional<detail::HandleEntry> TokenWithAccess(TokenHandle token, DWORD needed)
{
    auto entry = detail::FindHandle(token.value, HandleKind::Token);
    if (!entry) {
        plat::SetLastError(ERROR_INVALID_HANDLE);
        return std::nullopt;
    }
    if ((entry->access & needed) != needed) {
        plat::SetLastError(ERROR_ACCESS_DENIED);
        return std::nullopt;
    }
    return entry;
}

struct PrivilegeName {
    const char16_t* name;
    DWORD luid;
};
constexpr PrivilegeName kPrivileges[] = {
    {u"SeCreateTokenPrivilege", 2},        {u"SeAssignPrimaryTokenPrivilege", 3},
    {u"SeLockMemoryPrivilege", 4},         {u"SeIncreaseQuotaPrivilege", 5},
    {u"SeMachineAccountPrivilege", 6},     {u"SeTcbPrivilege", 7},
    {u"SeSecurityPrivilege", 8},           {u"SeTakeOwnershipPrivilege", 9},
    {u"SeLoadDriverPrivilege", 10},        {u"SeSystemProfilePrivilege", 11},
    {u"SeSystemtimePrivilege", 12},        {u"SeProfileSingleProcessPrivilege", 13},
    {u"SeIncreaseBasePriorityPrivilege", 14}, {u"SeCreatePagefilePrivilege", 15},
    {u"SeCreatePermanentPrivilege", 16},   {u"SeBackupPrivilege", 17},
    {u"SeRestorePrivilege", 18},           {u"SeShutdownPrivilege", 19},
    {u"SeDebugPrivilege", 20},             {u"SeAuditPrivilege", 21},
    {u"SeSystemEnvironmentPrivilege", 22}, {u"SeChangeNotifyPrivilege", 23},
    {u"SeRemoteShutdownPrivilege", 24},    {u"SeUndockPrivilege", 25},
    {u"SeSyncAgentPrivilege", 26},         {u"SeEnableDelegationPrivilege", 27},
    {u"SeManageVolumePrivilege", 28},      {u"SeImpersonatePrivilege", 29},
    {u"SeCreateGlobalPrivilege", 30},      {u"SeTrustedCredManAccessPrivilege", 31},
    {u"SeRelabelPrivilege", 32},           {u"SeIncreaseWorkingSetPrivilege", 33},
    {u"SeTimeZonePrivilege", 34},          {u"SeCreateSymbolicLinkPrivilege", 35},
};

LuidAndAttributes Priv(DWORD luid, DWORD attributes) { return LuidAndAttributes{LUID{luid, 0}, attributes}; }

} // namespace

TokenInfo MakeInteractiveUserToken(const Sid& user, std::u16string domain, std::u16string userName, DWORD sessionId,
                                   DWORD logonLow)
{
    TokenInfo t;
    t.user = user;
    t.domain = std::move(domain);
    t.userName = std::move(userName);
    t.sessionId = sessionId;
    const DWORD on = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
    t.groups = {{EveryoneSid(), on},           {BuiltinUsersSid(), on},
                {InteractiveSid(), on},        {AuthenticatedUsersSid(), on},
                {LocalSid(), on},              {LogonSid(0, logonLow), on | SE_GROUP_LOGON_ID}};
    t.privileges = {Priv(19, 0), Priv(23, SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT), Priv(25, 0),
                    Priv(33, 0), Priv(34, 0)};
    return t;
}

TokenInfo MakeLocalSystemToken()
{
    TokenInfo t;
    t.user = LocalSystemSid();
    t.domain = u"NT AUTHORITY";
    t.userName = u"SYSTEM";
    t.sessionId = 0;
    const DWORD on = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
    t.groups = {{BuiltinAdministratorsSid(), on | SE_GROUP_OWNER}, {EveryoneSid(), on}, {AuthenticatedUsersSid(), on}};
    for (DWORD luid : {3u, 5u, 7u, 8u, 9u, 10u, 12u, 17u, 18u, 19u, 20u, 23u, 24u, 29u, 30u, 34u}) {
        bool byDefault = luid == 7 || luid == 20 || luid == 23 || luid == 29 || luid == 30;
        t.privileges.push_back(Priv(luid, byDefault ? SE_PRIVILEGE_ENABLED | SE_PRIVILEGE_ENABLED_BY_DEFAULT : 0));
    }
    return t;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

ProcessHandle OpenProcess(DWORD access, bool, DWORD pid)
{
    auto record = GetProcessTable()->Find(pid);
    if (!record) {
        plat::SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    if (record->openError != 0) {
        plat::SetLastError(record->openError);
        return {};
    }
    detail::HandleEntry entry;
    entry.kind = HandleKind::Process;
    entry.access = access;
    entry.pid = pid;
    plat::SetLastError(ERROR_SUCCESS);
    return ProcessHandle{detail::AddHandle(std::move(entry))};
}

bool CloseHandle(ProcessHandle handle)
{
    return detail::RemoveHandle(handle.value, HandleKind::Process) ? Succeed() : Fail(ERROR_INVALID_HANDLE);
}

bool CloseHandle(TokenHandle handle)
{
    return detail::RemoveHandle(handle.value, HandleKind::Token) ? Succeed() : Fail(ERROR_INVALID_HANDLE);
}

DWORD GetProcessId(ProcessHandle handle)
{
    auto entry = detail::FindHandle(handle.value, HandleKind::Process);
    if (!entry) {
        plat::SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return entry->pid;
}

bool ProcessIdToSessionId(DWORD pid, DWORD* sessionId)
{
    if (sessionId == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    auto record = GetProcessTable()->Find(pid);
    if (!record) return Fail(ERROR_INVALID_PARAMETER);
    *sessionId = record->sessionId;
    return Succeed();
}

DWORD WTSGetActiveConsoleSessionId() { return GetProcessTable()->ActiveConsoleSessionId(); }

bool EnumProcesses(DWORD* ids, DWORD cb, DWORD* bytesReturned)
{
    if (ids == nullptr || bytesReturned == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::vector<DWORD> all = GetProcessTable()->ProcessIds();
    std::size_t room = cb / sizeof(DWORD);
    std::size_t n = std::min(room, all.size());
    for (std::size_t i = 0; i < n; ++i) ids[i] = all[i];
    *bytesReturned = static_cast<DWORD>(n * sizeof(DWORD));
    return Succeed();
}

// ---- tokens ----------------------------------------------------------------------

bool OpenProcessToken(ProcessHandle process, DWORD access, TokenHandle* token)
{
    if (token == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *token = {};
    auto entry = detail::FindHandle(process.value, HandleKind::Process);
    if (!entry) return Fail(ERROR_INVALID_HANDLE);
    if ((entry->access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION | MAXIMUM_ALLOWED)) == 0)
        return Fail(ERROR_ACCESS_DENIED);
    auto record = GetProcessTable()->Find(entry->pid);
    if (!record || !record->token) return Fail(ERROR_INVALID_PARAMETER);
    if (record->tokenOpenError != 0) return Fail(record->tokenOpenError);
    detail::HandleEntry t;
    t.kind = HandleKind::Token;
    t.access = access;
    t.token = record->token;
    *token = TokenHandle{detail::AddHandle(std::move(t))};
    return Succeed();
}

bool DuplicateTokenEx(TokenHandle existing, DWORD access, SECURITY_IMPERSONATION_LEVEL, TOKEN_TYPE,
                      TokenHandle* newToken)
{
    if (newToken == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *newToken = {};
    auto source = TokenWithAccess(existing, TOKEN_DUPLICATE);
    if (!source) return false;
    detail::HandleEntry t;
    t.kind = HandleKind::Token;
    t.access = access;
    t.token = std::make_shared<TokenObject>(source->token->Snapshot());
    *newToken = TokenHandle{detail::AddHandle(std::move(t))};
    return Succeed();
}

bool GetTokenUser(TokenHandle token, Sid* user)
{
    if (user == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    auto entry = TokenWithAccess(token, TOKEN_QUERY);
    if (!entry) return false;
    *user = entry->token->Snapshot().user;
    return Succeed();
}

bool GetTokenGroups(TokenHandle token, std::vector<SidAndAttributes>* groups)
{
    if (groups == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    auto entry = TokenWithAccess(token, TOKEN_QUERY);
    if (!entry) return false;
    *groups = entry->token->Snapshot().groups;
    return Succeed();
}

bool GetTokenPrivileges(TokenHandle token, std::vector<LuidAndAttributes>* privileges)
{
    if (privileges == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    auto entry = TokenWithAccess(token, TOKEN_QUERY);
    if (!entry) return false;
    *privileges = entry->token->Snapshot().privileges;
    return Succeed();
}

bool LookupPrivilegeValue(const char16_t* systemName, const char16_t* name, LUID* luid)
{
    if (luid == nullptr || name == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (systemName != nullptr && *systemName != 0) return Fail(ERROR_BAD_NETPATH);
    for (const PrivilegeName& p : kPrivileges) {
        if (EqualsNoCase(p.name, name)) {
            *luid = LUID{p.luid, 0};
            return Succeed();
        }
    }
    return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

bool AdjustTokenPrivileges(TokenHandle token, bool disableAll, const std::vector<LuidAndAttributes>& newState)
{
    auto entry = TokenWithAccess(token, TOKEN_ADJUST_PRIVILEGES);
    if (!entry) return false;
    bool allAssigned = entry->token->Update([&](TokenInfo& info) {
        if (disableAll) {
            for (auto& held : info.privileges) held.attributes &= ~SE_PRIVILEGE_ENABLED;
            return true;
        }
        bool all = true;
        for (const auto& wanted : newState) {
            auto it = std::find_if(info.privileges.begin(), info.privileges.end(),
                                   [&](const LuidAndAttributes& held) { return held.luid == wanted.luid; });
            if (it == info.privileges.end()) {
                all = false;
                continue;
            }
            if (wanted.attributes & SE_PRIVILEGE_REMOVED) {
                info.privileges.erase(it);
            } else if (wanted.attributes & SE_PRIVILEGE_ENABLED) {
                it->attributes |= SE_PRIVILEGE_ENABLED;
            } else {
                it->attributes &= ~SE_PRIVILEGE_ENABLED;
            }
        }
        return all;
    });
    plat::SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return true;
}

// ---- impersonation ---------------------------------------------------------------

bool ImpersonateLoggedOnUser(TokenHandle token)
{
    auto entry = TokenWithAccess(token, TOKEN_QUERY | TOKEN_IMPERSONATE);
    if (!entry) return false;
    t_impersonation = entry->token;
    return Succeed();
}

bool RevertToSelf()
{
    t_impersonation.reset();
    return Succeed();
}

TokenInfo CurrentThreadIdentity() { return (t_impersonation ? t_impersonation : ProcessOwnToken())->Snapshot(); }

bool IsThreadImpersonating() { return t_impersonation != nullptr; }

bool GetUserNameEx(EXTENDED_NAME_FORMAT format, char16_t* buffer, ULONG* size)
{
    if (size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    TokenInfo who = CurrentThreadIdentity();
    std::u16string name;
    if (format == NameSamCompatible)
        name = who.domain.empty() ? who.userName : who.domain + u"\\" + who.userName;
    else if (format == NameDisplay)
        name = who.userName;
    else
        return Fail(ERROR_NONE_MAPPED);
    if (buffer == nullptr || *size < name.size() + 1) {
        *size = static_cast<ULONG>(name.size() + 1);
        return Fail(ERROR_MORE_DATA);
    }
    name.copy(buffer, name.size());
    buffer[name.size()] = u'\0';
    *size = static_cast<ULONG>(name.size());
    return Succeed();
}

} // namespace plat::sec
