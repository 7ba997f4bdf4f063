#pragma once
// The library's waits: on the process clock (plat::Clock(), which tests replace),
// ending early for a descriptor that becomes readable (a process's pidfd) and for
// the calling thread's cancel (a script's interrupt, platform/base/Cancel.h).
#include "platform/base/WinTypes.h"

namespace orvandel {

enum class PauseEnd { Elapsed, Ready, Cancelled };

// Waits up to `milliseconds`; fd -1 waits for the time and the cancel only.
PauseEnd Pause(DWORD milliseconds, int fd = -1);

} // namespace orvandel
