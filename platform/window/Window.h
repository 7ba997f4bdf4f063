#pragma once
// The window calls a service makes on the interactive desktop, over the window
// list of WindowList.h. They fail as Windows' own do:
// - a handle that names no window of the list fails with
//   ERROR_INVALID_WINDOW_HANDLE (IsWindowVisible just answers false);
// - a successful call leaves the last error as it was, so an empty title
//   (GetWindowTextW answering 0) is told from a failure only by a caller that
//   cleared the last error first;
// - texts are cut to the buffer (room for the terminating 0 included) without
//   splitting a surrogate pair.
// EnumWindows reads the list once; the calls made from its callback see that
// same list, as a window enumeration sees one state of the desktop. Outside an
// enumeration each call reads the list afresh. A list that cannot be read (a
// damaged file) makes EnumWindows fail with its error and every window unknown.
#include <cstdint>

#include "platform/base/WinTypes.h"
#include "platform/window/WindowList.h"

namespace plat::window {

using LPARAM = std::intptr_t;
// Returns false to end the enumeration.
using WNDENUMPROC = bool (*)(HWND window, LPARAM lParam);

// Calls proc for every top-level window, visible or not, in list order. False
// when the list cannot be read (last error set), or when proc ended the
// enumeration (the last error is then what proc left).
bool EnumWindows(WNDENUMPROC proc, LPARAM lParam);
bool IsWindowVisible(HWND window);
// The title into buffer (maxCount units, terminator included); the units copied.
int GetWindowTextW(HWND window, char16_t* buffer, int maxCount);
// The class name, as GetWindowTextW copies the title; 0 on failure.
int GetClassNameW(HWND window, char16_t* buffer, int maxCount);
// The id of the window's thread (a process's main thread has the process's id
// on Linux) and, when processId is given, of its process; 0 for an unknown window.
DWORD GetWindowThreadProcessId(HWND window, DWORD* processId);

namespace testhooks {
enum class WindowCall { EnumWindows, GetWindowText, GetClassName, GetWindowThreadProcessId };
// Every later call of that kind, for the window (0: for every window), fails
// with the code; code 0 ends that failure.
void InjectWindowFailure(WindowCall call, DWORD error, HWND window = 0);
void ClearWindowFailures();
} // namespace testhooks

} // namespace plat::window
