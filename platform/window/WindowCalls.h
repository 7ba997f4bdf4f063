#pragma once
// The window and menu calls of the simulated desktop beyond those of Window.h,
// with Windows' names, answers and last errors, over the records of
// WindowList.h. A handle that names no window fails with
// ERROR_INVALID_WINDOW_HANDLE, one that names no menu with
// ERROR_INVALID_MENU_HANDLE. Inside an EnumWindows or EnumChildWindows callback
// the reading calls see the enumeration's list, as Window.h's do.
#include <cstdint>

#include "platform/base/WinTypes.h"
#include "platform/window/Window.h"
#include "platform/window/WindowErrors.h"
#include "platform/window/WindowList.h"

namespace plat::window {

using WPARAM = std::uintptr_t;
using LRESULT = std::intptr_t;
using ATOM = WORD;

// Styles.
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_MINIMIZE = 0x20000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_DISABLED = 0x08000000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_TABSTOP = 0x00010000;
inline constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;
inline constexpr DWORD BS_PUSHBUTTON = 0x0;
inline constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
inline constexpr DWORD BS_CHECKBOX = 0x2;
inline constexpr DWORD BS_AUTOCHECKBOX = 0x3;
inline constexpr DWORD BS_RADIOBUTTON = 0x4;
inline constexpr DWORD BS_3STATE = 0x5;
inline constexpr DWORD BS_AUTO3STATE = 0x6;
inline constexpr DWORD BS_AUTORADIOBUTTON = 0x9;
inline constexpr DWORD BS_TYPEMASK = 0xF;
inline constexpr UINT BST_UNCHECKED = 0;
inline constexpr UINT BST_CHECKED = 1;
inline constexpr UINT BST_INDETERMINATE = 2;

// Menu flags.
inline constexpr UINT MF_STRING = 0x0;
inline constexpr UINT MF_BYCOMMAND = 0x0;
inline constexpr UINT MF_BYPOSITION = 0x400;
inline constexpr UINT MF_CHECKED = 0x8;
inline constexpr UINT MF_POPUP = 0x10;
inline constexpr UINT MF_SEPARATOR = 0x800;

// The window the whole screen is; its rectangle is the screen's.
inline constexpr HWND kDesktopWindow = 0x00010008;
inline constexpr LONG kScreenWidth = 1920;
inline constexpr LONG kScreenHeight = 1080;

struct WINDOWINFO {
    DWORD cbSize = sizeof(WINDOWINFO);
    RECT rcWindow;
    RECT rcClient;
    DWORD dwStyle = 0;
    DWORD dwExStyle = 0;
    DWORD dwWindowStatus = 0;
    UINT cxWindowBorders = 0;
    UINT cyWindowBorders = 0;
    ATOM atomWindowType = 0;
    WORD wCreatorVersion = 0;
};

struct COMBOBOXINFO {
    DWORD cbSize = sizeof(COMBOBOXINFO);
    RECT rcItem;
    RECT rcButton;
    DWORD stateButton = 0;
    HWND hwndCombo = 0;
    HWND hwndItem = 0;
    // The drop-down list; the simulated combo box is its own list.
    HWND hwndList = 0;
};

// Creates a window of a class this process registered (RegisterClassExW,
// Messages.h) or of a system class ("Button", "Edit", "Static", "ComboBox",
// "ListBox", "SysListView32", "#32770"); for a child (WS_CHILD) `menuOrId` is
// its control id, for a top-level window a menu of this process from CreateMenu
// (0: none). 0 on failure: ERROR_CANNOT_FIND_WND_CLASS,
// ERROR_INVALID_WINDOW_HANDLE for a parent that is no window,
// ERROR_INVALID_MENU_HANDLE for a menu that is none, ERROR_INVALID_PARAMETER for
// a class name or title too long.
HWND CreateWindowExW(DWORD exStyle, const char16_t* className, const char16_t* windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menuOrId);
// Destroys the window and its descendants, with their menus.
bool DestroyWindow(HWND window);
// The first top-level window of the class and title (null: any); 0 when none.
HWND FindWindowW(const char16_t* className, const char16_t* windowName);
HWND GetParent(HWND window);
int GetDlgCtrlID(HWND window);
HWND GetDlgItem(HWND dialog, int controlId);
bool IsWindow(HWND window);
// Every descendant of `parent`, depth first in creation order.
bool EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam);
bool GetWindowInfo(HWND window, WINDOWINFO* info);
// The system class a control was made from (its own class when none).
UINT RealGetWindowClassW(HWND window, char16_t* buffer, UINT maxCount);
bool GetWindowRect(HWND window, RECT* rect);
HWND GetDesktopWindow();
bool SetForegroundWindow(HWND window);
HWND GetForegroundWindow();
// Minimises (Windows' CloseWindow does not close).
bool CloseWindow(HWND window);
UINT IsDlgButtonChecked(HWND dialog, int buttonId);
bool CheckDlgButton(HWND dialog, int buttonId, UINT check);
bool GetComboBoxInfo(HWND window, COMBOBOXINFO* info);
// The number of items per column of a list box; 0 for a window that is none.
DWORD GetListBoxInfo(HWND window);

// An empty menu of this process; a top-level window made with it
// (CreateWindowExW's menu) has it as its menu bar. 0 when the desktop's table
// cannot be changed.
HMENU CreateMenu();
// Appends a command (its id), a separator (MF_SEPARATOR) or a submenu (MF_POPUP:
// idNewItem is a menu from CreateMenu, which then belongs to this one), checked
// with MF_CHECKED, to a menu of this process or of a window.
// ERROR_INVALID_MENU_HANDLE for a menu or submenu that is none (a submenu that
// already belongs to a menu included); ERROR_INVALID_PARAMETER for a text longer
// than kMaxTitle.
bool AppendMenuW(HMENU menu, UINT flags, std::uintptr_t idNewItem, const char16_t* newItem);
HMENU GetMenu(HWND window);
int GetMenuItemCount(HMENU menu);
// 0xFFFFFFFF for an item that opens a submenu, and for no item.
UINT GetMenuItemID(HMENU menu, int position);
int GetMenuStringW(HMENU menu, UINT item, char16_t* buffer, int maxCount, UINT flags);
HMENU GetSubMenu(HMENU menu, int position);
// MF_ bits of the item (a submenu's item count in bits 8-15); 0xFFFFFFFF for none.
UINT GetMenuState(HMENU menu, UINT item, UINT flags);

namespace detail {
// The record of the window, read now or from the running enumeration; false
// with the last error set.
bool FindRecord(HWND window, WindowRecord* found);
// The windows, read now or those of the running enumeration.
bool ReadWindows(std::vector<WindowRecord>* windows);
// The clock ticks since boot at which the process started; 0 when unknown.
std::uint64_t ProcessStartTicks(DWORD pid);
// False once the process ended (or its id went to a process started later).
bool ProcessStillRuns(DWORD pid, std::uint64_t start);
// The system class a class name is, empty when it is none.
std::u16string SystemClass(std::u16string_view className);
// A menu CreateMenu made and no window has yet: its items, and it leaves the
// process's keeping (ReturnPendingMenu puts it back).
bool TakePendingMenu(HMENU menu, std::vector<MenuItem>* items);
void ReturnPendingMenu(HMENU menu, std::vector<MenuItem> items);
} // namespace detail

} // namespace plat::window
