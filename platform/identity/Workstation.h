#pragma once
// NetWkstaUserGetInfo: the user logged on to the workstation as the calling
// process sees it. A session's programs run as their user, so that is the
// process's own account (the password database's name of its effective uid), in
// the domain of the machine's local accounts (LocalDomainName).
#include <string>

#include "platform/base/WinTypes.h"

namespace plat::sec {

inline constexpr DWORD NERR_Success = 0;
inline constexpr DWORD ERROR_INVALID_LEVEL = 124;
inline constexpr DWORD NERR_UserNotFound = 2221;

struct WKSTA_USER_INFO_1 {
    std::u16string wkui1_username;
    std::u16string wkui1_logon_domain;
    std::u16string wkui1_oth_domains;
    std::u16string wkui1_logon_server;
};

// Level 1 only (ERROR_INVALID_LEVEL otherwise); NERR_UserNotFound for a uid the
// password database does not name.
DWORD NetWkstaUserGetInfo(const char16_t* reserved, DWORD level, WKSTA_USER_INFO_1* info);

namespace testhooks {
// Every later call fails with the code; 0 ends the failure.
void InjectNetWkstaUserGetInfoFailure(DWORD error);
} // namespace testhooks

} // namespace plat::sec
