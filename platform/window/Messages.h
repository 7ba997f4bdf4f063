#pragma once
// Window messages of the simulated desktop.
//
// A window's procedure runs in the process that created it (CreateWindowExW of
// a class it registered, or of a system class, whose procedure is
// DefWindowProcW). A process that pumps (GetMessageW or PeekMessageW, first
// call) listens on a queue socket beside its desktop's window table,
// "queue-<pid>.sock"; PostMessageW, SendMessageW and SendMessageTimeoutW from
// other processes reach it there, in frames whose payload is typed per message
// (MessageFrame.h), never a pointer. The pump takes a connection only from its
// own user or root (SO_PEERCRED); any other sender gets ERROR_ACCESS_DENIED.
//
// A window without a serving process (one `kplat window add` made, one whose
// process ended or never pumped) is answered by the default procedure over its
// record, in the sender: texts, BM_CLICK, check state, the selections of combo
// boxes, list boxes and list views; WM_CLOSE destroys it.
//
// A pump sleeps in poll() on its socket, its connections and a descriptor that
// local posts signal. It is hung while it has left GetMessageW for the hung
// timeout (5 s, as Windows' rule) without coming back: a SendMessageTimeoutW
// with SMTO_ABORTIFHUNG then fails at once with ERROR_TIMEOUT, before it connects.
//
// No sender waits on a pump without bound: the connect (a pump stopped, or its
// listen backlog full, takes none) and the write wait within the call's own
// deadline, a send's time-out counted from the call, a post's one second
// (PostRound.h for posts to many windows); then ERROR_TIMEOUT.
#include <cstdint>
#include <string>

#include "platform/window/ClassTable.h"
#include "platform/window/WindowCalls.h"

namespace plat::window {

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_GETTEXT = 0x000D;
inline constexpr UINT WM_GETTEXTLENGTH = 0x000E;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_CHAR = 0x0102;
inline constexpr UINT WM_SYSKEYDOWN = 0x0104;
inline constexpr UINT WM_SYSKEYUP = 0x0105;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT BM_GETCHECK = 0x00F0;
inline constexpr UINT BM_SETCHECK = 0x00F1;
inline constexpr UINT BM_CLICK = 0x00F5;
inline constexpr UINT CB_ADDSTRING = 0x0143;
inline constexpr UINT CB_GETCOUNT = 0x0146;
inline constexpr UINT CB_GETCURSEL = 0x0147;
inline constexpr UINT CB_FINDSTRING = 0x014C;
inline constexpr UINT CB_SELECTSTRING = 0x014D;
inline constexpr UINT CB_SETCURSEL = 0x014E;
inline constexpr UINT LB_ADDSTRING = 0x0180;
inline constexpr UINT LB_SETCURSEL = 0x0186;
inline constexpr UINT LB_GETCURSEL = 0x0188;
inline constexpr UINT LB_GETCOUNT = 0x018B;
inline constexpr UINT LB_SELECTSTRING = 0x018C;
inline constexpr UINT LB_FINDSTRING = 0x018F;
inline constexpr UINT LVM_GETITEMCOUNT = 0x1004;
inline constexpr UINT LVM_SETITEMSTATE = 0x102B;
inline constexpr UINT LVM_GETITEMSTATE = 0x102C;
inline constexpr UINT LVM_GETITEMTEXTW = 0x1073;
inline constexpr LRESULT CB_ERR = -1;
inline constexpr LRESULT LB_ERR = -1;
inline constexpr UINT BN_CLICKED = 0;
// WM_SYSCOMMAND's commands (wParam & 0xFFF0); SC_MONITORPOWER's lParam: -1 on,
// 1 low power, 2 off. The default procedure records the two that act on the
// display in the power journal, since nothing here drives a real display.
inline constexpr UINT SC_CLOSE = 0xF060;
inline constexpr UINT SC_SCREENSAVE = 0xF140;
inline constexpr UINT SC_MONITORPOWER = 0xF170;
inline constexpr UINT LVIF_TEXT = 0x1;
inline constexpr UINT LVIF_STATE = 0x8;
inline constexpr UINT LVIS_FOCUSED = 0x1;
inline constexpr UINT LVIS_SELECTED = 0x2;

inline constexpr HWND HWND_BROADCAST = 0xFFFF;
inline constexpr UINT SMTO_NORMAL = 0x0;
inline constexpr UINT SMTO_BLOCK = 0x1;
inline constexpr UINT SMTO_ABORTIFHUNG = 0x2;
inline constexpr UINT SMTO_NOTIMEOUTIFNOTHUNG = 0x8;
inline constexpr UINT PM_NOREMOVE = 0x0;
inline constexpr UINT PM_REMOVE = 0x1;
inline constexpr UINT CS_VREDRAW = 0x1;
inline constexpr UINT CS_HREDRAW = 0x2;

struct LVITEMW {
    UINT mask = 0;
    int iItem = 0;
    int iSubItem = 0;
    UINT state = 0;
    UINT stateMask = 0;
    char16_t* pszText = nullptr;
    int cchTextMax = 0;
};

struct MSG {
    HWND hwnd = 0;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD time = 0;
};

constexpr WPARAM MAKEWPARAM(UINT low, UINT high) { return (low & 0xFFFF) | ((high & 0xFFFF) << 16); }

// The default behaviour of a window of a system class, over its record.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// False for WM_QUIT; -1 on failure.
int GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax);
bool PeekMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
LRESULT DispatchMessageW(const MSG* msg);
void PostQuitMessage(int exitCode);
// For a program whose loop is another library's (GTK's): a descriptor, owned by
// the queue, that is readable while PeekMessageW would take a message or serve
// a sender; drain it with PeekMessageW(PM_REMOVE) until that returns false. The
// queue starts listening for other processes here, as at the first pump.
int MessageQueueDescriptor();
// Such a loop says when it goes to sleep on that descriptor (true) and when it
// wakes to work (false): asleep there it waits for input, as a thread in
// GetMessageW does, so it never counts as hung however long it stays idle;
// awake, it is away from its queue until it drains or sleeps again. Only the
// thread that pumps the queue is heard.
void MessageQueueWaiting(bool waiting);

// HWND_BROADCAST posts to every top-level window of the desktop as one round
// (PostRound.h).
bool PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Non-zero when the message was handled, its answer in *result; 0 with
// ERROR_TIMEOUT (timed out or hung), ERROR_INVALID_WINDOW_HANDLE,
// ERROR_ACCESS_DENIED, or ERROR_CANCELLED when the calling thread's cancel
// (platform/base/Cancel.h) came while it waited for another process's answer.
LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                            std::uintptr_t* result);

// True while this thread's procedure answers a message another process sent
// input-synchronously (the system's log-off, when `kplat session logoff
// /inputsync` asks for it). Windows' COM refuses a call out of such a thread
// with RPC_E_CANTCALLOUT_ININPUTSYNCCALL.
bool InInputSynchronousSend();

// The queue socket of a process's pump.
std::string QueueSocketPath(DWORD processId);

namespace testhooks {
// How long a pump may stay away from GetMessageW before it counts as hung (the
// sender's rule); 0 restores 5000 ms.
void SetHungTimeout(DWORD milliseconds);
// Closes this process's queue (its socket goes), so a test's next pump starts
// afresh in its own state root.
void ResetMessageQueue();
} // namespace testhooks

} // namespace plat::window
