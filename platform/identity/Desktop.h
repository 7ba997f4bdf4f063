#pragma once
// Window stations and desktops. There are no windows here, so every call only keeps
// the bookkeeping (which station the process and which desktop each thread is on,
// which handles are open) and writes one line to a call log that tests read. A
// failure of each call can be injected with a Win32 code.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/WinTypes.h"

namespace plat::sec {

struct WinStaHandle {
    std::uintptr_t value = 0;
    explicit operator bool() const noexcept { return value != 0; }
    friend bool operator==(const WinStaHandle&, const WinStaHandle&) = default;
};
struct DesktopHandle {
    std::uintptr_t value = 0;
    explicit operator bool() const noexcept { return value != 0; }
    friend bool operator==(const DesktopHandle&, const DesktopHandle&) = default;
};

// The window station of a service process until it is changed.
inline constexpr const char16_t* kServiceWindowStation = u"Service-0x0-3e7$";

DWORD GetCurrentThreadId();

// The process's station and the thread's desktop. These handles belong to the
// system: they are not closed and not counted as open.
WinStaHandle GetProcessWindowStation();
DesktopHandle GetThreadDesktop(DWORD threadId);

WinStaHandle OpenWindowStation(const char16_t* name, bool inheritHandle, DWORD access);
bool SetProcessWindowStation(WinStaHandle station);
// A desktop of the process's current window station.
DesktopHandle OpenDesktop(const char16_t* name, DWORD flags, bool inheritHandle, DWORD access);
bool SetThreadDesktop(DesktopHandle desktop);
bool CloseWindowStation(WinStaHandle station);
bool CloseDesktop(DesktopHandle desktop);

// ---- for tests -------------------------------------------------------------------
enum class DesktopCall {
    GetProcessWindowStation,
    GetThreadDesktop,
    OpenWindowStation,
    SetProcessWindowStation,
    OpenDesktop,
    SetThreadDesktop,
    CloseWindowStation,
    CloseDesktop,
};
// Every later call of that kind fails with the code (0 ends the failure).
void InjectDesktopFailure(DesktopCall call, DWORD error);
// "OpenWindowStation WinSta0", "SetThreadDesktop WinSta0\Default", ... in call order;
// failed calls end in " failed".
std::vector<std::u16string> DesktopCallLog();
// Clears the log and the injected failures and puts the process back on the service
// window station (the calling thread on its desktop "Default").
void ResetDesktopState();
std::u16string CurrentWindowStationName();
// "Station\Desktop" of the calling thread.
std::u16string CurrentThreadDesktopName();

} // namespace plat::sec
