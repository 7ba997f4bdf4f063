#pragma once
// The order in which the system asks this process to end at shut-down, relative
// to the other applications (higher levels first). Linux keeps no such order, so
// the values are kept for this process only and nothing acts on them; they are
// checked as the system checks them, so a caller's mistake shows here as there.
//
// Levels: 0x000-0x0FF and 0x400-0x4FF the system's own, 0x100-0x1FF among the
// last applications, 0x200-0x2FF in between (0x280 the default), 0x300-0x3FF
// among the first. Flags: SHUTDOWN_NORETRY only.
#include "platform/base/WinTypes.h"

namespace plat {

inline constexpr DWORD SHUTDOWN_NORETRY = 0x1;
inline constexpr DWORD kDefaultShutdownLevel = 0x280;
inline constexpr DWORD kMaxShutdownLevel = 0x4FF;

// False with ERROR_INVALID_PARAMETER for a level above 0x4FF or an unknown flag;
// the kept values are then unchanged.
bool SetProcessShutdownParameters(DWORD level, DWORD flags);
// False with ERROR_INVALID_PARAMETER for a null out pointer.
bool GetProcessShutdownParameters(DWORD* level, DWORD* flags);

} // namespace plat
