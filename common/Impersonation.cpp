#include "common/Impersonation.h"

#include "common/Impersonator.h"
#include "common/SecurityUtils.h"
#include "platform/base/WinError.h"

using namespace plat::sec;

namespace {
thread_local int t_depth = 0;
} // namespace

CImpersonation& CImpersonation::GetInstance()
{
    static CImpersonation instance;
    instance.m_initialized = true;
    return instance;
}

bool CImpersonation::ImpersonateProcessOwner(ProcessHandle process)
{
    if (t_depth != 0) return false;
    TokenHandle own;
    if (!OpenProcessToken(process, TOKEN_DUPLICATE | TOKEN_QUERY, &own)) return false;
    TokenHandle copy;
    bool duplicated = DuplicateTokenEx(own, TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_ADJUST_PRIVILEGES,
                                       SecurityImpersonation, TokenImpersonation, &copy);
    CloseHandle(own);
    if (!duplicated) return false;
    CSecurityUtils::GetInstance().SetPrivilege(copy, u"SeShutdownPrivilege", true);
    bool impersonating = ImpersonateLoggedOnUser(copy);
    CloseHandle(copy);
    if (impersonating) t_depth = 1;
    return impersonating;
}

void CImpersonation::Unimpersonate()
{
    if (t_depth == 0) return;
    if (--t_depth == 0 && !RevertToSelf()) Log(qxlog::Error(), u"Unimpersonate -> Failed to revert to self!");
}

int CImpersonation::GetDepth() const { return t_depth; }

std::u16string CImpersonation::GetLoginUser()
{
    std::u16string name;
    DWORD error = ERROR_SUCCESS;
    {
        CImpersonator user(false);
        name = user.GetUserName();
        error = plat::GetLastError();
    }
    if (!name.empty()) {
        m_reportedNoUser = false;
    } else if (!m_reportedNoUser.exchange(true)) {
        Log(qxlog::Info(), u"Could not get login user name, error={0:%d}", error);
    }
    return name;
}
