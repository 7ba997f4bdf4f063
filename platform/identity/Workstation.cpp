#include "platform/identity/Workstation.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/identity/ProcessTable.h"

namespace plat::sec {

namespace {
std::atomic<DWORD> g_injected{0};
} // namespace

DWORD NetWkstaUserGetInfo(const char16_t*, DWORD level, WKSTA_USER_INFO_1* info)
{
    if (DWORD err = g_injected.load()) return err;
    if (level != 1) return ERROR_INVALID_LEVEL;
    if (info == nullptr) return ERROR_INVALID_PARAMETER;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return NERR_UserNotFound;
    *info = WKSTA_USER_INFO_1{};
    info->wkui1_username = Utf8ToUtf16(found->pw_name);
    info->wkui1_logon_domain = LocalDomainName();
    info->wkui1_logon_server = info->wkui1_logon_domain;
    return NERR_Success;
}

namespace testhooks {
void InjectNetWkstaUserGetInfoFailure(DWORD error) { g_injected.store(error); }
} // namespace testhooks

} // namespace plat::sec
