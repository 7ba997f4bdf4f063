#pragma once
// The shell facilities the window programs use: message boxes, shell execution
// ("explore" a folder, "open" a program) and the taskbar's position
// (SHAppBarMessage with ABM_GETTASKBARPOS).
//
// The calls go to the process's desktop shell. Without one set they go to the
// headless shell: no message box can be shown (0, ERROR_NOT_SUPPORTED), "open"
// starts the program, "explore" has no handler (ERROR_NO_ASSOCIATION), and the
// taskbar is a zero-height bar at the bottom. A program with a display sets the
// GTK shell (platform/gui/gtk); tests set a RecordingShell.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/WinTypes.h"
#include "platform/window/WindowList.h"

namespace plat::gui {

using plat::window::HWND;
using plat::window::RECT;

inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_YESNOCANCEL = 0x3;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr UINT MB_TYPEMASK = 0xF;
inline constexpr UINT MB_ICONERROR = 0x10;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONWARNING = 0x30;
inline constexpr UINT MB_ICONINFORMATION = 0x40;
inline constexpr UINT MB_ICONMASK = 0xF0;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

inline constexpr int SW_SHOWNORMAL = 1;
// No program is associated with the verb (Windows: SE_ERR_NOASSOC).
inline constexpr DWORD ERROR_NO_ASSOCIATION = 1155;

inline constexpr DWORD ABM_GETTASKBARPOS = 0x5;
inline constexpr UINT ABE_LEFT = 0;
inline constexpr UINT ABE_TOP = 1;
inline constexpr UINT ABE_RIGHT = 2;
inline constexpr UINT ABE_BOTTOM = 3;

struct APPBARDATA {
    DWORD cbSize = sizeof(APPBARDATA);
    HWND hWnd = 0;
    UINT uCallbackMessage = 0;
    UINT uEdge = 0;
    RECT rc{};
    std::intptr_t lParam = 0;
};

class IDesktopShell {
public:
    virtual ~IDesktopShell() = default;
    // The button the user chose (IDOK, IDCANCEL, IDYES, IDNO); 0 when no box
    // could be shown. Texts are plain text, never markup.
    virtual int MessageBox(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type) = 0;
    // ERROR_SUCCESS or the Win32 error. "explore": an existing folder, not a link
    // (ERROR_PATH_NOT_FOUND otherwise); "open": the program file, started with the
    // parameters split as a command line, in the directory when one is given.
    virtual DWORD ShellExecute(HWND owner, std::u16string_view verb, std::u16string_view file,
                               std::u16string_view parameters, std::u16string_view directory, int show) = 0;
    // The edge (ABE_*) and rectangle of the taskbar (the panel) in screen pixels.
    virtual void GetTaskbarPos(UINT* edge, RECT* rect) = 0;
};

// Sets the process's shell (nullptr: the headless one) and returns the previous
// one. The shell is the caller's; it must outlive its use.
IDesktopShell* SetDesktopShell(IDesktopShell* shell);
IDesktopShell& DesktopShell();

// The Windows calls over the process's shell.
int MessageBoxW(HWND owner, const char16_t* text, const char16_t* caption, UINT type);
// Greater than 32 on success; otherwise the Win32 error (the last error too).
std::intptr_t ShellExecuteW(HWND owner, const char16_t* verb, const char16_t* file, const char16_t* parameters,
                            const char16_t* directory, int show);
// ABM_GETTASKBARPOS fills uEdge and rc and returns 1; other messages return 0.
std::uintptr_t SHAppBarMessage(DWORD message, APPBARDATA* data);

// The parts every shell shares.
// ERROR_SUCCESS for an existing folder that is no symbolic link, else
// ERROR_PATH_NOT_FOUND.
DWORD CheckExploreFolder(std::u16string_view path);
// "file:///..." with every byte outside the unreserved set percent-encoded.
std::string FileUri(std::u16string_view path);
// A command line split as Windows programs split theirs: blanks separate,
// double quotes group, a backslash before a quote escapes it.
std::vector<std::string> SplitCommandLine(std::u16string_view parameters);
// Starts the program with posix_spawn (no shell) and reaps it when it ends.
// ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND (directory).
DWORD StartProgram(std::u16string_view file, std::u16string_view parameters, std::u16string_view directory);

// A shell for tests and for --dump-widgets: it records every call and answers
// as set (message boxes IDOK, shell execution ERROR_SUCCESS, the taskbar a
// zero-height bar at the bottom unless set).
class RecordingShell : public IDesktopShell {
public:
    struct Call {
        std::string kind; // "MessageBox", "ShellExecute"
        std::u16string text; // message text, or the verb
        std::u16string caption; // caption, or the file
        std::u16string extra; // parameters
        UINT type = 0;
        int answer = 0;
    };

    int MessageBox(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type) override;
    DWORD ShellExecute(HWND owner, std::u16string_view verb, std::u16string_view file, std::u16string_view parameters,
                       std::u16string_view directory, int show) override;
    void GetTaskbarPos(UINT* edge, RECT* rect) override;

    void SetMessageBoxAnswer(int answer);
    void SetShellExecuteResult(DWORD error);
    void SetTaskbar(UINT edge, RECT rect);
    std::vector<Call> Calls() const;

private:
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    int m_answer = IDOK;
    DWORD m_executeResult = 0;
    UINT m_edge = ABE_BOTTOM;
    RECT m_taskbar{};
};

// "OK", "Cancel", "Yes", "No" for an answer; the buttons of a box type.
const char* AnswerName(int answer);

} // namespace plat::gui
