#pragma once
// The notification area (Windows' Shell_NotifyIcon): one icon per owner window
// and id, its tip, its menu and its balloons, over the process's notification
// area.
//
// A host answers what the user does by posting to the owner window, as the
// shell does: the callback message with WM_LBUTTONDBLCLK, WM_RBUTTONUP or
// NIN_BALLOONUSERCLICK in lParam, and WM_COMMAND with the chosen menu command in
// wParam. A status-notifier host opens the item's menu itself, so the menu is
// handed over with the icon (NIF_MENU, not in Windows) instead of being tracked
// at the cursor.
//
// Without an area set, every call fails (false, ERROR_NOT_SUPPORTED): there is
// no host. A program with a display sets the GTK area (platform/gui/gtk); tests
// set a RecordingNotificationArea.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/WinTypes.h"
#include "platform/window/WindowList.h"

namespace plat::gui {

using plat::window::HWND;

inline constexpr DWORD NIM_ADD = 0x0;
inline constexpr DWORD NIM_MODIFY = 0x1;
inline constexpr DWORD NIM_DELETE = 0x2;

inline constexpr UINT NIF_MESSAGE = 0x01;
inline constexpr UINT NIF_ICON = 0x02;
inline constexpr UINT NIF_TIP = 0x04;
inline constexpr UINT NIF_INFO = 0x10;
// The item's menu (see above).
inline constexpr UINT NIF_MENU = 0x1000;

inline constexpr DWORD NIIF_INFO = 0x1;

inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT NIN_BALLOONUSERCLICK = 0x0400 + 5;

// Windows' limits, in UTF-16 units with room for the terminator.
inline constexpr std::size_t kTipUnits = 128;
inline constexpr std::size_t kInfoUnits = 256;
inline constexpr std::size_t kInfoTitleUnits = 64;

struct NotifyMenuItem {
    UINT command = 0;
    // With '_' before the mnemonic, as GTK writes it.
    std::u16string text;
    bool isDefault = false;
};

struct NOTIFYICONDATAW {
    HWND hWnd = 0;
    UINT uID = 0;
    UINT uFlags = 0;
    UINT uCallbackMessage = 0;
    // The icon: a file (an SVG or PNG), standing for the icon handle.
    std::string icon;
    std::u16string szTip;
    std::u16string szInfo;
    std::u16string szInfoTitle;
    UINT uTimeout = 0;
    DWORD dwInfoFlags = 0;
    std::vector<NotifyMenuItem> menu;
};

class INotificationArea {
public:
    virtual ~INotificationArea() = default;
    // The data comes with its texts already cut to Windows' limits.
    virtual bool Notify(DWORD message, const NOTIFYICONDATAW& data) = 0;
};

// Sets the process's area (nullptr: none) and returns the previous one. The
// area is the caller's; it must outlive its use.
INotificationArea* SetNotificationArea(INotificationArea* area);

// Cuts the tip at 127, the balloon's text at 255 and its title at 63 units
// (never between the halves of a surrogate pair) and hands the call to the area.
bool Shell_NotifyIconW(DWORD message, const NOTIFYICONDATAW* data);

// Records each call (texts as cut) and answers as set (true unless set).
class RecordingNotificationArea : public INotificationArea {
public:
    struct Call {
        DWORD message = 0;
        NOTIFYICONDATAW data;
    };
    bool Notify(DWORD message, const NOTIFYICONDATAW& data) override;
    void SetAnswer(bool answer);
    std::vector<Call> Calls() const;

private:
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    bool m_answer = true;
};

} // namespace plat::gui
