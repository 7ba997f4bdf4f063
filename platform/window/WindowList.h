#pragma once
// The simulated desktop's top-level windows, kept in a window table
// "windows.txt" and replaced whole at each change, so a reader sees the list
// before or after a change, never half. Each session has its own table, in its
// folder (WindowTableFolder). A table a session's user wrote is untrusted: it
// is read through the checked open (no link, regular file, size cap) and
// checked line by line.
//
// The file:
//     KestrovaWindows<TAB>1
//     <handle 0x%08x><TAB><process id><TAB><1 visible|0 hidden><TAB><class><TAB><title>
// one line per window, in enumeration order (the order they were added). In the
// class and the title a backslash, tab, line feed and carriage return are
// written \\, \t, \n and \r. Lines between the header and the first window
// keep the desktop's own state (DesktopState): "next<TAB><handle>" the next
// handle to hand out, so a removed window's handle never comes back,
// "foreground<TAB><handle>", "focus<TAB><handle>", "pointer<TAB><x><TAB><y>", "button<TAB><0|1><TAB><window pressed on>",
// "input<TAB><tick>". Below a window's line, lines that begin with a tab carry what it has
// beyond the five fields (WindowAttributes.h); a window without them is written
// as before.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/WinTypes.h"

namespace plat::window {

// A window handle as Windows hands it out: a number that means nothing on its
// own; 0 is no window. Handles here stay below 2^32.
using HWND = std::uintptr_t;

using HMENU = std::uintptr_t;

struct RECT {
    LONG left = 0;
    LONG top = 0;
    LONG right = 0;
    LONG bottom = 0;
    bool operator==(const RECT&) const = default;
};

// An item of a combo box, list box or list view.
struct ListItem {
    std::u16string text;
    bool selected = false;
    bool focused = false;
    bool operator==(const ListItem&) const = default;
};

struct MenuItem {
    UINT id = 0;
    std::u16string text;
    bool separator = false;
    bool checked = false;
    // A submenu's own handle and items; 0 and none for a command.
    HMENU submenu = 0;
    std::vector<MenuItem> items;
    bool operator==(const MenuItem&) const = default;
};

struct WindowRecord {
    HWND handle = 0;
    DWORD processId = 0;
    bool visible = true;
    std::u16string className;
    std::u16string title;
    // 0 for a top-level window.
    HWND parent = 0;
    // 0: the process's main thread, whose id is the process id.
    DWORD threadId = 0;
    // The system class a superclassed control was made from; empty: className.
    std::u16string baseClass{};
    DWORD style = 0;
    RECT rect{};
    int controlId = 0;
    // BST_UNCHECKED 0, BST_CHECKED 1, BST_INDETERMINATE 2.
    UINT checkState = 0;
    std::vector<ListItem> items{};
    std::u16string accName{};
    std::u16string accValue{};
    // 0: the role and state the control's class gives.
    DWORD accRole = 0;
    DWORD accState = 0;
    // The menu bar and its items.
    HMENU menu = 0;
    std::vector<MenuItem> menuItems{};
    // Set for a window whose procedure runs in its process (CreateWindowExW),
    // with that process's start (clock ticks since boot), so a reused process id
    // is not taken for the window's process.
    bool served = false;
    std::uint64_t processStart = 0;
};

// The longest class name Windows registers, and the longest title kept.
inline constexpr std::size_t kMaxClassName = 256;
inline constexpr std::size_t kMaxTitle = 32767;

// Where the caller's window table lives, relative to the state root: a program
// in a session with a folder keeps its windows there ("sessions/<id>"); a program
// outside every session (the service, kplat) reads and writes the table of the
// console's session (the process table's console, else the simulated console)
// while that session has a folder, else "windows". The one place that decides it.
std::string WindowTableFolder();

// StatePath(WindowTableFolder() + "/windows.txt").
std::string WindowListFilePath();

// The variable that names the simulated session a process runs in (its decimal
// id), as a Windows process's token names its session; a child inherits it. It
// decides the desktop before the process table does, so every copy of these
// calls in one process (a hook library links its own) takes the same desktop.
// A session without a usable folder counts as none; 0 is the table outside
// every session ("windows").
inline constexpr char kSessionVariable[] = "KESTROVA_SESSION";

// Makes this process use that session's desktop whatever the variable and the
// process table say (kplat's /session). ERROR_PATH_NOT_FOUND when the session
// has no folder this process may use (the desktop stays as it was).
DWORD UseSessionDesktop(DWORD sessionId);

// For the calling thread only, while it lives: that session's desktop (0 the
// table outside every session), whatever UseSessionDesktop, the variable and
// the process table say. A broadcast to every session goes round their desktops
// this way without moving the process's other threads. The caller checks that
// the session has a usable folder first (HasUsableSessionFolder): without one
// the desktop is decided as if none were chosen.
class ThreadSessionDesktop {
public:
    explicit ThreadSessionDesktop(DWORD sessionId);
    ~ThreadSessionDesktop();
    ThreadSessionDesktop(const ThreadSessionDesktop&) = delete;
    ThreadSessionDesktop& operator=(const ThreadSessionDesktop&) = delete;

private:
    DWORD m_previous;
};

namespace testhooks {
// Undoes UseSessionDesktop: the variable and the process table decide again.
void ForgetSessionDesktop();
} // namespace testhooks

// ERROR_SUCCESS with the windows (none when there is no file); ERROR_INVALID_DATA
// for a file that is not a whole, valid list; the checked open's refusal
// (ERROR_ACCESS_DENIED for a link or a file that is not regular).
DWORD ReadWindowList(std::vector<WindowRecord>* windows);

// Appends the window with a handle no window of the list has (the record's own
// handle is ignored) and returns that handle through `handle`. A menu bar (menu
// or menuItems set) and each submenu (submenu or items set) get fresh handles too.
// ERROR_INVALID_PARAMETER for a process id of 0, a class name that is empty or
// longer than kMaxClassName, or a title longer than kMaxTitle; a damaged list is
// not replaced (its read error).
DWORD AddWindow(const WindowRecord& window, HWND* handle);
// ERROR_INVALID_WINDOW_HANDLE when no window of the list has the handle.
DWORD RemoveWindow(HWND handle);

// Changes one window's record in place (its handle, process and parent stay);
// ERROR_INVALID_WINDOW_HANDLE when no window has the handle. A menu given new
// items gets fresh handles as AddWindow gives them.
DWORD EditWindow(HWND handle, const std::function<void(WindowRecord& window)>& edit);

// What a desktop has besides its windows.
struct DesktopState {
    // The next free handle, for the windows and menus a change creates (advance
    // it by 2 for each).
    HWND next = 0;
    HWND foreground = 0;
    // The control keys go to.
    HWND focus = 0;
    LONG pointerX = 0;
    LONG pointerY = 0;
    bool leftButtonDown = false;
    // The window the left button went down over.
    HWND pressedOn = 0;
    // The tick (milliseconds since boot, as GetTickCount) of the last input.
    DWORD lastInputTick = 0;
};

DWORD ReadDesktop(std::vector<WindowRecord>* windows, DesktopState* desktop);
// Reads the list, lets `change` edit it (a non-zero answer leaves the list as it
// was and is returned) and writes it back, under a lock beside the list so two
// processes' changes do not undo each other.
DWORD UpdateWindowList(const std::function<DWORD(std::vector<WindowRecord>& windows, DesktopState& desktop)>& change);

} // namespace plat::window
