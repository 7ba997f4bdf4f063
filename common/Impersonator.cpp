#include "common/Impersonator.h"

#include "common/ErrorReporting.h"
#include "common/Impersonation.h"
#include "common/QXLog.h"
#include "common/SecurityUtils.h"
#include "platform/base/WinError.h"

using namespace plat::sec;

CImpersonator::CImpersonator(bool required)
{
    ProcessHandle process = CSecurityUtils::GetInstance().GetInteractiveProcessHandle();
    if (process) {
        Impersonate(process);
        CloseHandle(process);
    } else {
        // What the last look at some process left behind would not say why.
        plat::SetLastError(ERROR_NO_SUCH_LOGON_SESSION);
    }
    if (required && !m_impersonating) ThrowSanityFailureA(QX_HERE, "Failed to impersonate logged-in user!");
}

CImpersonator::CImpersonator(ProcessHandle process, bool required)
{
    Impersonate(process);
    if (required && !m_impersonating) ThrowSanityFailureA(QX_HERE, "Failed to impersonate process owner!");
}

CImpersonator::~CImpersonator()
{
    if (!m_impersonating) return;
    CImpersonation::GetInstance().Unimpersonate();
    LogGlobal(qxlog::Debug(), u"Removed reference to active user.");
}

void CImpersonator::Impersonate(ProcessHandle process)
{
    m_impersonating = CImpersonation::GetInstance().ImpersonateProcessOwner(process);
    if (!m_impersonating) return;
    m_userSid = CSecurityUtils::GetInstance().GetProcessOwnerSidAsWSTR(process);
    char16_t buffer[1024];
    ULONG size = 1024;
    if (GetUserNameEx(NameSamCompatible, buffer, &size)) m_userName.assign(buffer, size);
    if (m_userName.empty())
        LogGlobal(qxlog::Debug(), u"Successfully referenced active user.");
    else
        LogGlobal(qxlog::Debug(), u"Successfully referenced active user {0:%s}.", m_userName);
}
