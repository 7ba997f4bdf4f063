// For fuzz entry points: rejected inputs log their failures, and the system log
// need not see a fuzzing run's millions of them. Header-only, so a fuzz target
// needs no test library.
#pragma once

#include "common/QXLog.h"

namespace testsupport {

// Silences the event log for the rest of the process on the first call.
inline void QuietEventLogOnce()
{
    static const bool quiet = [] {
        qxlog::EventLogger()->setLevel(log4cxx::Level::getOff());
        return true;
    }();
    (void)quiet;
}

} // namespace testsupport
