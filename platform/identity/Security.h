#pragma once
// Handles, tokens, privileges and thread impersonation. Every failing call returns
// false (or a null handle) and sets the thread's last error to the Windows code.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/identity/ProcessTable.h"

namespace plat::sec {

// Handles are small typed values; each open handle is counted until it is closed.
struct ProcessHandle {
    std::uintptr_t value = 0;
    explicit operator bool() const noexcept { return value != 0; }
    friend bool operator==(const ProcessHandle&, const ProcessHandle&) = default;
};
struct TokenHandle {
    std::uintptr_t value = 0;
    explicit operator bool() const noexcept { return value != 0; }
    friend bool operator==(const TokenHandle&, const TokenHandle&) = default;
};

// Number of handles of every kind open right now (processes, tokens, window
// stations, desktops), for tests that look for leaks.
std::size_t OpenHandleCount();

DWORD GetCurrentProcessId();
// ERROR_INVALID_PARAMETER for an unknown process; the record's injected error.
ProcessHandle OpenProcess(DWORD access, bool inheritHandle, DWORD pid);
// ERROR_INVALID_HANDLE for a handle that is not open.
bool CloseHandle(ProcessHandle handle);
bool CloseHandle(TokenHandle handle);
// The process's id; 0 for a handle that is not open.
DWORD GetProcessId(ProcessHandle handle);
bool ProcessIdToSessionId(DWORD pid, DWORD* sessionId);
DWORD WTSGetActiveConsoleSessionId();
// EnumProcesses: fills ids (cb bytes of room) and reports the bytes written; a list
// that fills the room may have been cut.
bool EnumProcesses(DWORD* ids, DWORD cb, DWORD* bytesReturned);

// The process must be open with PROCESS_QUERY_INFORMATION (or the limited right).
bool OpenProcessToken(ProcessHandle process, DWORD access, TokenHandle* token);
// A new token with a copy of the contents; the source needs TOKEN_DUPLICATE.
bool DuplicateTokenEx(TokenHandle existing, DWORD access, SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type,
                      TokenHandle* newToken);
// Queries need TOKEN_QUERY.
bool GetTokenUser(TokenHandle token, Sid* user);
bool GetTokenGroups(TokenHandle token, std::vector<SidAndAttributes>* groups);
bool GetTokenPrivileges(TokenHandle token, std::vector<LuidAndAttributes>* privileges);

// ERROR_NO_SUCH_PRIVILEGE for an unknown name; systemName must be null (local).
bool LookupPrivilegeValue(const char16_t* systemName, const char16_t* name, LUID* luid);
// Needs TOKEN_ADJUST_PRIVILEGES. Sets each listed privilege that the token holds to
// the given enabled state (SE_PRIVILEGE_REMOVED removes it). Succeeds with last error
// ERROR_SUCCESS, or ERROR_NOT_ALL_ASSIGNED when the token lacks one of them.
bool AdjustTokenPrivileges(TokenHandle token, bool disableAll, const std::vector<LuidAndAttributes>& newState);

// The calling thread runs as the token's user until RevertToSelf (needs TOKEN_QUERY
// and TOKEN_IMPERSONATE). The thread shares the token: later adjustments through
// another handle show.
bool ImpersonateLoggedOnUser(TokenHandle token);
bool RevertToSelf();
// What the calling thread runs as: the impersonated token, else the process's own.
TokenInfo CurrentThreadIdentity();
bool IsThreadImpersonating();

enum EXTENDED_NAME_FORMAT { NameUnknown = 0, NameFullyQualifiedDN = 1, NameSamCompatible = 2, NameDisplay = 3 };
// The calling thread's user name. NameSamCompatible gives "DOMAIN\user", NameDisplay
// the user name; other formats ERROR_NONE_MAPPED. size is in characters: on entry the
// room (terminator included), on success the length written (without terminator);
// ERROR_MORE_DATA with the needed room when it is too small.
bool GetUserNameEx(EXTENDED_NAME_FORMAT format, char16_t* buffer, ULONG* size);

} // namespace plat::sec
