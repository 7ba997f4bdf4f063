#pragma once
// Security helpers of the service: privileges, textual SIDs, the owner of a process,
// the search for a process of the user at the console, and switching the calling
// thread to the interactive window station and desktop. Nothing here raises: each
// operation reports by its result (false, a null handle, an empty text).
#include <memory>
#include <string>

#include "common/QXLog.h"
#include "platform/identity/Desktop.h"
#include "platform/identity/Security.h"

class CSecurityUtils {
    QX_CLASS_LOGGER("SecUtils.SecurityUtils")

public:
    static CSecurityUtils& GetInstance();

    // Enables (or disables) the privilege in the token; true only when the system
    // reports no error afterwards (a privilege the token lacks gives false).
    bool SetPrivilege(plat::sec::TokenHandle token, const char16_t* privilege, bool enable) const;

    // The SID as "S-1-..." into buffer. size is in bytes: the room on entry; when it
    // is too small the needed size is stored, the last error is
    // ERROR_INSUFFICIENT_BUFFER and the result false. False for an invalid SID.
    bool GetTextualSid(const plat::sec::Sid* sid, char16_t* buffer, DWORD* size) const;

    // The user SID of the process's token, in a new block the caller owns.
    bool GetProcessOwnerSid(plat::sec::ProcessHandle process, std::unique_ptr<plat::sec::Sid>* owner) const;
    // The owner's SID as text; empty when it cannot be read.
    std::u16string GetProcessOwnerSidAsWSTR(plat::sec::ProcessHandle process) const;

    // True when the process's token holds the Local, a logon and the Interactive SID.
    bool IsInteractiveProcess(plat::sec::ProcessHandle process) const;
    // The first interactive process of the session at the console (opened for
    // query-information and read access; the caller closes it), or a null handle when
    // no session is at the console or it has no interactive process.
    plat::sec::ProcessHandle GetInteractiveProcessHandle() const;
    bool HasInteractiveProcess() const;

    // Puts the process on the window station "WinSta0" and the calling thread on its
    // desktop "Default", remembering where they were. A step that fails leaves its
    // output null and is not reported.
    void EnsureDesktop(plat::sec::WinStaHandle* oldStation, plat::sec::DesktopHandle* oldDesktop,
                       plat::sec::WinStaHandle* station, plat::sec::DesktopHandle* desktop) const;
    // Undoes EnsureDesktop and closes what it opened; all four handles become null.
    void RevertDesktop(plat::sec::WinStaHandle* oldStation, plat::sec::DesktopHandle* oldDesktop,
                       plat::sec::WinStaHandle* station, plat::sec::DesktopHandle* desktop) const;

private:
    CSecurityUtils() = default;
};
