#pragma once
// The power transitions as the system offers them. A shutdown goes through the
// external shutdown program QXExit when the service key's "QXExit" is not 0 and
// the program lies, trusted, beside the service program (it applies the rules of
// its "QXExit.ini" first); otherwise, or when it cannot be started, through
// ExitWindowsEx. The service does not wait for QXExit, but reaps it.
#include "common/ChildReaper.h"
#include "kestrovaqx/power/PowerTransitionUtils.h"
#include "platform/base/WinTypes.h"

class CWindowsPowerTransitions final : public IPowerTransitionUtils {
public:
    // Raises an OS error naming "GetVersionEx" when the system's version cannot be read.
    CWindowsPowerTransitions();

    void ShutOff(ShutOffOptions& options) override;
    void Hibernate() override;
    void Suspend() override;

    // The QXExit runs reaped so far, for tests.
    const plat::AwaitableCounter& ExitProgramsReaped() const noexcept { return m_reaper.Reaped(); }

private:
    static void EnableShutdownPrivilege();
    static bool ExitProgramEnabled();
    // True once QXExit runs with the flags; false (logged) to go on with ExitWindowsEx.
    bool StartExitProgram(UINT flags);

    const bool m_isNTKernel;
    CChildReaper m_reaper;
};
