#pragma once
// A scoped impersonation: the constructor makes the thread run as the console user
// (or as a given process's owner) and records who that is; the destructor reverts.
// When the thread impersonates already, a second CImpersonator records nothing,
// leaves the first in place and does not revert it.
#include <string>

#include "platform/identity/Security.h"

class CImpersonator {
public:
    // Impersonates the owner of the console session's interactive process. With
    // required, a failure raises the sanity failure "Failed to impersonate logged-in
    // user!". Without a user at the console the thread's last error is
    // ERROR_NO_SUCH_LOGON_SESSION.
    explicit CImpersonator(bool required);
    // Impersonates the owner of the process (the handle stays the caller's). With
    // required, a failure raises "Failed to impersonate process owner!".
    CImpersonator(plat::sec::ProcessHandle process, bool required);
    virtual ~CImpersonator();
    CImpersonator(const CImpersonator&) = delete;
    CImpersonator& operator=(const CImpersonator&) = delete;

    bool IsImpersonating() const noexcept { return m_impersonating; }
    // DOMAIN\user, empty when not impersonating.
    const std::u16string& GetUserName() const noexcept { return m_userName; }
    // The user's SID as text, empty when not impersonating.
    const std::u16string& GetUserSid() const noexcept { return m_userSid; }

private:
    void Impersonate(plat::sec::ProcessHandle process);

    bool m_impersonating = false;
    std::u16string m_userName;
    std::u16string m_userSid;
};
