#pragma once
// Tembrixo: the display-power hook. The session agent calls InitMonitors with
// its hidden window at start-up and TermMonitors when it unloads; meanwhile every
// process of the session that takes messages runs the library's hook, which
// posts each display power command (WM_SYSCOMMAND with SC_MONITORPOWER) to that
// window as the registered message "UWM_DISPLAY_POWER_MSG-71A731B6-9D0F-4d47-
// 988B-973B62FB76DA", with the command's own wParam and lParam (lParam: -1 on,
// 1 low power, 2 off).
//
// libTembrixo.so exports these two functions and nothing else.
#include "platform/base/WinTypes.h"
#include "platform/window/WindowList.h"

#define TEMBRIXO_API __attribute__((visibility("default")))

// A failure HRESULT of facility 1234, code 2000: this session already has a
// live target window.
inline constexpr HRESULT TEMBRIXO_E_TARGET_SET = static_cast<HRESULT>(0x84D207D0u);

// S_OK; TEMBRIXO_E_TARGET_SET when a target window is already set; the HRESULT
// of the Win32 error when the hook cannot be installed or the shared section
// cannot be had.
TEMBRIXO_API HRESULT InitMonitors(plat::window::HWND window);
// S_OK; the HRESULT of the Win32 error when the hook cannot be removed.
TEMBRIXO_API HRESULT TermMonitors();
