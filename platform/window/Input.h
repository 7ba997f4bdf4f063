#pragma once
// Input of the simulated desktop: one pointer, a left button and the tick of the
// last input, kept with the desktop's table (DesktopState). SendInput moves and
// presses; a press and release over a button clicks it (BM_CLICK, posted).
// Keys go to the focused control of the desktop (accSelect with
// SELFLAG_TAKEFOCUS), else to the foreground window, as posted WM_KEYDOWN,
// WM_CHAR and WM_KEYUP (WM_SYSKEYDOWN, WM_SYSCHAR and WM_SYSKEYUP with Alt).
//
// SendKeys: the script host's shell class {F935DC22-1CF0-11D0-ADB9-00C04FD58A0B}
// through IWshShell2, of which only SendKeys is there. RegisterShellClass puts
// it in this process's class table. Its syntax: "+" Shift, "^" Ctrl and "%" Alt
// for the next key or a group in parentheses, "~" Enter, "{NAME}" a named key
// ("{ENTER}", "{TAB}", "{F5}", ...), "{c}" the character c itself ("{{}",
// "{+}"), "{key n}" the key n times. A text that breaks these rules is refused
// whole, with the position of the fault, and nothing is typed.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/Bstr.h"
#include "platform/com/Dispatch.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"
#include "platform/window/Messages.h"

struct IWshShell2 : IUnknown {
    static constexpr IID kIID = MakeGuid("24BE5A30-EDFE-11D2-B933-00104B365C9F");
    using Base = IUnknown;
    // wait: optional (VT_EMPTY or VT_ERROR when omitted); the keys are posted,
    // so waiting for them to be taken is not offered.
    virtual HRESULT SendKeys(BSTR keys, VARIANT* wait) = 0;
};
inline constexpr CLSID CLSID_WshShell = MakeGuid("F935DC22-1CF0-11D0-ADB9-00C04FD58A0B");

namespace plat::window {

inline constexpr DWORD INPUT_MOUSE = 0;
inline constexpr DWORD INPUT_KEYBOARD = 1;
inline constexpr DWORD MOUSEEVENTF_MOVE = 0x0001;
inline constexpr DWORD MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr DWORD MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr DWORD MOUSEEVENTF_ABSOLUTE = 0x8000;
inline constexpr DWORD KEYEVENTF_KEYUP = 0x0002;
inline constexpr DWORD KEYEVENTF_UNICODE = 0x0004;
inline constexpr WORD VK_BACK = 0x08;
inline constexpr WORD VK_TAB = 0x09;
inline constexpr WORD VK_RETURN = 0x0D;
inline constexpr WORD VK_SHIFT = 0x10;
inline constexpr WORD VK_CONTROL = 0x11;
inline constexpr WORD VK_MENU = 0x12;
inline constexpr WORD VK_ESCAPE = 0x1B;
inline constexpr WORD VK_DELETE = 0x2E;
inline constexpr WORD VK_PACKET = 0xE7;
inline constexpr UINT WM_SYSCHAR = 0x0106;

struct POINT {
    LONG x = 0;
    LONG y = 0;
};

struct MOUSEINPUT {
    LONG dx = 0;
    LONG dy = 0;
    DWORD mouseData = 0;
    DWORD dwFlags = 0;
    DWORD time = 0;
    std::uintptr_t dwExtraInfo = 0;
};
struct KEYBDINPUT {
    WORD wVk = 0;
    WORD wScan = 0;
    DWORD dwFlags = 0;
    DWORD time = 0;
    std::uintptr_t dwExtraInfo = 0;
};
// Windows' INPUT holds a union; here both parts, the type saying which counts.
struct INPUT {
    DWORD type = INPUT_MOUSE;
    MOUSEINPUT mi;
    KEYBDINPUT ki;
};

struct LASTINPUTINFO {
    UINT cbSize = sizeof(LASTINPUTINFO);
    DWORD dwTime = 0;
};

// The inputs taken; 0 with the last error set (ERROR_INVALID_PARAMETER for a
// size that is not sizeof(INPUT)).
UINT SendInput(UINT count, const INPUT* inputs, int size);
bool GetCursorPos(POINT* point);
bool GetLastInputInfo(LASTINPUTINFO* info);
// The deepest visible window under a screen point; 0 for none.
HWND WindowFromPoint(POINT point);

// One key of a SendKeys text.
struct KeyStroke {
    WORD vk = 0;
    char16_t ch = 0; // 0: a key that types nothing
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
};
// The message a key stroke turns into, as posted.
struct KeyMessage {
    UINT message = 0;
    WPARAM wParam = 0;
    bool operator==(const KeyMessage&) const = default;
};

// ERROR_SUCCESS with the strokes; ERROR_INVALID_PARAMETER with the zero-based
// position of the fault in *errorAt.
DWORD ParseSendKeys(std::u16string_view text, std::vector<KeyStroke>* strokes, std::size_t* errorAt);
std::vector<KeyMessage> KeyMessagesOf(const std::vector<KeyStroke>& strokes);

// Types the keys into the focused control of the desktop (else its foreground
// window), as the shell's SendKeys does; ERROR_INVALID_PARAMETER with the
// position of a fault, nothing typed.
DWORD SendKeysToFocus(std::u16string_view keys, std::size_t* errorAt);

// Registers the shell class in this process's class table (once; later calls
// answer S_OK).
HRESULT RegisterShellClass();

} // namespace plat::window
