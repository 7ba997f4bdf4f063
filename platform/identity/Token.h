#pragma once
// What an access token holds, and the constants of token and process access.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/identity/Sid.h"

namespace plat::sec {

// Group attributes.
inline constexpr DWORD SE_GROUP_MANDATORY = 0x00000001;
inline constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
inline constexpr DWORD SE_GROUP_ENABLED = 0x00000004;
inline constexpr DWORD SE_GROUP_OWNER = 0x00000008;
inline constexpr DWORD SE_GROUP_USE_FOR_DENY_ONLY = 0x00000010;
inline constexpr DWORD SE_GROUP_LOGON_ID = 0xC0000000;
// Privilege attributes.
inline constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;

// Token access rights.
inline constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD TOKEN_ADJUST_GROUPS = 0x0040;
inline constexpr DWORD TOKEN_ADJUST_DEFAULT = 0x0080;
inline constexpr DWORD TOKEN_ADJUST_SESSIONID = 0x0100;
inline constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;
// Process access rights.
inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD PROCESS_VM_READ = 0x0010;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;

struct LUID {
    DWORD LowPart = 0;
    LONG HighPart = 0;
    friend bool operator==(const LUID&, const LUID&) = default;
};

struct SidAndAttributes {
    Sid sid;
    DWORD attributes = 0;
};

struct LuidAndAttributes {
    LUID luid;
    DWORD attributes = 0;
};

// The contents of a token.
struct TokenInfo {
    Sid user;
    std::u16string domain;   // "KESTROVA", "NT AUTHORITY"
    std::u16string userName; // "alice", "SYSTEM"
    std::vector<SidAndAttributes> groups;
    std::vector<LuidAndAttributes> privileges;
    DWORD sessionId = 0;
};

enum SECURITY_IMPERSONATION_LEVEL { SecurityAnonymous, SecurityIdentification, SecurityImpersonation, SecurityDelegation };
enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation = 2 };

// The token of an interactive user of a session: the user, Everyone, Local,
// Interactive, Authenticated Users and the session's logon SID; the privileges of a
// standard user (change notify enabled; shutdown, undock, time zone held but off).
TokenInfo MakeInteractiveUserToken(const Sid& user, std::u16string domain, std::u16string userName, DWORD sessionId,
                                   DWORD logonLow);
// NT AUTHORITY\SYSTEM in session 0, with its privileges.
TokenInfo MakeLocalSystemToken();

} // namespace plat::sec

namespace plat::sec {

// One token: shared by every handle opened on it, changed only through its handles.
class TokenObject {
public:
    explicit TokenObject(TokenInfo info) : m_info(std::move(info)) {}
    TokenInfo Snapshot() const
    {
        std::lock_guard lock(m_mutex);
        return m_info;
    }
    template <class F>
    auto Update(F&& change)
    {
        std::lock_guard lock(m_mutex);
        return change(m_info);
    }

private:
    mutable std::mutex m_mutex;
    TokenInfo m_info;
};

} // namespace plat::sec
