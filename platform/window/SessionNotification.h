#pragma once
// A session's own news for its windows. Linux has no Windows sessions, so the
// simulated console's changes (`kplat session ...`) are delivered here:
// - WTSRegisterSessionNotification records a window of this process in its
//   session's "wtsnotify.txt" (beside the window table, the session's user's);
//   PostSessionChange posts WM_WTSSESSION_CHANGE (wParam the code, lParam the
//   session) to each recorded window that still exists.
// - EndSessionWindows sends WM_QUERYENDSESSION and then WM_ENDSESSION (wParam
//   1, lParam the flags) to every top-level window of the desktop, as Windows
//   does before a log-off ends the session's processes.
// Both act on the caller's desktop (kplat takes the console's with
// UseSessionDesktop).
// - PostToEverySession posts a message of the system's (WM_POWERBROADCAST) to
//   the top-level windows of every session's desktop, as Windows does.
#include <vector>

#include "platform/window/Messages.h"
#include "platform/window/SessionMessages.h"

namespace plat::window {

// flags: NOTIFY_FOR_THIS_SESSION (0) only; ERROR_INVALID_PARAMETER otherwise,
// ERROR_INVALID_WINDOW_HANDLE for a window that is not this process's.
bool WTSRegisterSessionNotification(HWND window, DWORD flags);
bool WTSUnRegisterSessionNotification(HWND window);

// The windows recorded for session change messages on this desktop (gone ones
// left out); ERROR_SUCCESS, or the table's error.
DWORD SessionNotificationWindows(std::vector<HWND>* windows);
// Posts the change to each of them; the number posted.
int PostSessionChange(UINT code, DWORD sessionId);
// The number of windows that answered WM_ENDSESSION. Each send waits at most
// `timeoutMs` (a hung window is skipped at once). With `inputSynchronous` both
// messages go as input-synchronous sends (InInputSynchronousSend), so a program
// that calls out of its answer is refused as on Windows: only tests ask.
int EndSessionWindows(std::uint32_t flags, UINT timeoutMs, bool inputSynchronous = false);

// Posts the message to every top-level window (hidden ones too) of every
// desktop: each session's with a folder ("sessions/<id>", in the order of the
// ids) and the one outside every session ("windows"). A session whose folder
// this process may not use or whose table cannot be read, and a window whose
// process refuses the post (another user's pump), are skipped and logged
// (PlatformLog, a warning each); the others still get it. The number of windows
// posted to. Never moves the calling process off its own desktop.
int PostToEverySession(UINT message, WPARAM wParam, LPARAM lParam);

// The ids of the sessions with a folder, ascending; none when "sessions" cannot
// be listed.
std::vector<DWORD> SessionsWithFolders();

} // namespace plat::window
