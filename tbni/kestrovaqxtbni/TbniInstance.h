#pragma once
// The program's one instance per session and the handshake between the
// instances that start and the requests to quit, so that any order of starts and
// quits, several at once included, leaves the session the instance its last
// request asks for:
// - A starting instance listens on its queue and makes its hidden window before
//   it takes the mutex; when the mutex is held it takes its window away and
//   ends. A quit request that finds no window is therefore older than every
//   instance that may still win the mutex, and one that finds windows reaches
//   whichever of them wins.
// - A quit request ("-quit", "-uninstall") posts WM_QUIT to every window of the
//   program on the session's desktop and returns once their processes have
//   ended (or the bound has passed): a start that follows it finds the mutex
//   free instead of a running instance that is only about to end.
#include <cstddef>

#include "platform/base/Clock.h"
#include "platform/sync/Sync.h"
#include "platform/window/Messages.h"

// The longest a running instance takes to end once asked: its longest call to
// the service (the remoting layer's 10-second deadline) and the time to unwind
// its open dialogs.
inline constexpr DWORD kTbniEndBoundMs = 15000;

struct TbniQuitResult {
    std::size_t asked = 0; // windows WM_QUIT was posted to
    std::size_t running = 0; // their processes still running when the wait ended
};

// Posts WM_QUIT to every window of the program's class and title on the
// caller's desktop and waits, at most boundMs on the clock, for their processes
// to end.
TbniQuitResult QuitRunningInstances(DWORD boundMs = kTbniEndBoundMs, const plat::IClock& clock = plat::Clock());

// Makes the hidden window and then takes the instance mutex, in that order (see
// above). The window (0 when another instance holds the mutex, or the window
// could not be made; the reason is logged) and the mutex, which the caller
// keeps for its life.
struct TbniInstanceClaim {
    plat::window::HWND window = 0;
    plat::sync::UniqueHandle mutex;
};
TbniInstanceClaim ClaimTbniInstance();
