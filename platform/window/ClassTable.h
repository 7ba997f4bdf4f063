#pragma once
// The window classes this process registered, with their procedures. A class
// lives as long as the process (or until unregistered); its procedure runs in
// this process for the windows made of it (Messages.h).
#include <string>

#include "platform/window/WindowCalls.h"

namespace plat::window {

using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

struct WNDCLASSEXW {
    UINT cbSize = sizeof(WNDCLASSEXW);
    UINT style = 0;
    WNDPROC lpfnWndProc = nullptr;
    const char16_t* lpszClassName = nullptr;
    // Superclassing: the system class ("Button", "Edit", ...) whose behaviour the
    // class keeps, which RealGetWindowClassW names. Null for a class of its own.
    const char16_t* lpszBaseClass = nullptr;
};

// An atom for the class; 0 with ERROR_CLASS_ALREADY_EXISTS for a name taken (a
// system class's too), ERROR_INVALID_PARAMETER without name or procedure or
// with a base class that is no system class.
ATOM RegisterClassExW(const WNDCLASSEXW* wc);
bool UnregisterClassW(const char16_t* className);

// Subclassing: the window's own procedure in place of its class's (this
// process's windows only); the procedure it had (null: its class's). Only
// GWLP_WNDPROC is kept.
inline constexpr int GWLP_WNDPROC = -4;
std::intptr_t SetWindowLongPtrW(HWND window, int index, std::intptr_t value);
// The procedure a window of this process runs: its own, else its class's, else null.
WNDPROC WindowProcedureOf(HWND window, std::u16string_view className);

struct ClassInfo {
    std::u16string name;
    std::u16string baseClass;
    WNDPROC proc = nullptr;
};
bool FindRegisteredClass(std::u16string_view className, ClassInfo* info);

} // namespace plat::window
