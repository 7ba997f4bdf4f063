#pragma once
// The messages a session's programs get about the session itself: log-off and
// shut-down (WM_QUERYENDSESSION, WM_ENDSESSION), power broadcasts, and the
// session changes of WTSRegisterSessionNotification (WM_WTSSESSION_CHANGE).
#include "platform/base/WinTypes.h"

namespace plat::window {

inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_QUERYENDSESSION = 0x0011;
inline constexpr UINT WM_ENDSESSION = 0x0016;
inline constexpr UINT WM_POWERBROADCAST = 0x0218;
inline constexpr UINT WM_WTSSESSION_CHANGE = 0x02B1;
// lParam of WM_QUERYENDSESSION and WM_ENDSESSION.
inline constexpr std::uint32_t ENDSESSION_LOGOFF = 0x80000000u;
// WM_POWERBROADCAST's wParam for a query to suspend.
inline constexpr UINT PBT_APMQUERYSUSPEND = 0x0000;

// WM_WTSSESSION_CHANGE's wParam.
inline constexpr UINT WTS_CONSOLE_CONNECT = 1;
inline constexpr UINT WTS_CONSOLE_DISCONNECT = 2;
inline constexpr UINT WTS_REMOTE_CONNECT = 3;
inline constexpr UINT WTS_REMOTE_DISCONNECT = 4;
inline constexpr UINT WTS_SESSION_LOGON = 5;
inline constexpr UINT WTS_SESSION_LOGOFF = 6;
inline constexpr UINT WTS_SESSION_LOCK = 7;
inline constexpr UINT WTS_SESSION_UNLOCK = 8;
inline constexpr DWORD NOTIFY_FOR_THIS_SESSION = 0;

} // namespace plat::window
