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
// written \\, \t, \n and \r.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/WinTypes.h"

namespace plat::window {

// A window handle as Windows hands it out: a number that means nothing on its
// own; 0 is no window. Handles here stay below 2^32.
using HWND = std::uintptr_t;

struct WindowRecord {
    HWND handle = 0;
    DWORD processId = 0;
    bool visible = true;
    std::u16string className;
    std::u16string title;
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

// ERROR_SUCCESS with the windows (none when there is no file); ERROR_INVALID_DATA
// for a file that is not a whole, valid list; the checked open's refusal
// (ERROR_ACCESS_DENIED for a link or a file that is not regular).
DWORD ReadWindowList(std::vector<WindowRecord>* windows);

// Appends the window with a handle no window of the list has (the record's own
// handle is ignored) and returns that handle through `handle`.
// ERROR_INVALID_PARAMETER for a process id of 0, a class name that is empty or
// longer than kMaxClassName, or a title longer than kMaxTitle; a damaged list is
// not replaced (its read error).
DWORD AddWindow(const WindowRecord& window, HWND* handle);
// ERROR_INVALID_WINDOW_HANDLE when no window of the list has the handle.
DWORD RemoveWindow(HWND handle);

} // namespace plat::window
