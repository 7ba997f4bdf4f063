#pragma once
// Per-thread impersonation of a process's owner, and the name of the user at the
// console. Impersonation does not nest: a thread that impersonates already is refused
// a second one. The depth lives with the thread itself, so a thread that ends
// without reverting leaves nothing behind for a later thread.
#include <atomic>
#include <string>

#include "common/QXLog.h"
#include "platform/identity/Security.h"

class CImpersonation {
    QX_CLASS_LOGGER("SecHelp.CImpersonation")

public:
    static CImpersonation& GetInstance();

    // Makes the calling thread run as the owner of the process (the handle stays the
    // caller's). The owner's token is duplicated with only the rights impersonation
    // needs, and the shutdown privilege is enabled on that copy, never on the user's
    // own token. False when the thread impersonates already or the token cannot be
    // had.
    bool ImpersonateProcessOwner(plat::sec::ProcessHandle process);
    // Ends the calling thread's impersonation (nothing when it has none).
    void Unimpersonate();
    // The calling thread's depth, 0 or 1.
    int GetDepth() const;

    // The console user's name in the DOMAIN\user form, or empty when nobody is logged
    // on. That absence is logged once (INFO, with ERROR_NO_SUCH_LOGON_SESSION when
    // nobody is at the console, else the code of the failed impersonation) until a
    // user is found again.
    std::u16string GetLoginUser();

private:
    CImpersonation() = default;

    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_reportedNoUser{false};
};
