#pragma once
// Waitable kernel objects and the wait for any of them.
//
// A HANDLE names an entry of a process-wide handle table; the entry holds a
// reference to the object, so a handle that was closed (or never existed) makes a
// call fail with ERROR_INVALID_HANDLE instead of touching freed memory, and a
// wait in progress keeps its objects alive. Each object is backed by file
// descriptors (eventfd, a FIFO for named events, timerfd, pidfd), so waiting for
// any of them is one poll().
//
// Semantics follow the Windows objects the callers were written for:
// - An auto-reset object is consumed only by the wait that returns its index; a
//   manual-reset object (and an ended process) stays signalled until reset.
// - WaitForMultipleObjects returns the lowest signalled index, WAIT_TIMEOUT when
//   the time-out passes, WAIT_FAILED (last error set) for a bad handle.
// - Timers and wait time-outs follow an injectable clock. On the system clock a
//   timer is a timerfd; on any other clock (a test's ManualClock) it is a deadline
//   that a wait checks every millisecond or two, so tests run in milliseconds.
//
// Named events are FIFOs below the state root, so another process can set them:
// "Global\x" in "run", "Local\x" and a bare name in the caller's session folder
// (or "run" outside sessions), "Session\<id>\x" in that session's folder; see
// README.md for who may create, open, wait on and set them. Creating a name that
// a live event holds fails with ERROR_ALREADY_EXISTS (never silently shared), but
// for root's events in a session folder, which outlive their creator and are taken
// up again by it; a FIFO left behind by a process that ended is replaced.
//
// Every function that fails returns nullptr/false and sets the thread's last
// error (plat::GetLastError) to a Win32 code.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/Clock.h"
#include "platform/base/HangGuard.h"
#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"

namespace plat::sync {

struct HandleTag;
// Opaque; nullptr means "no handle". Never dereferenced.
using HANDLE = HandleTag*;

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
// WAIT_TIMEOUT (258) comes from WinError.h.

// Windows waits on at most 64 handles; poll() has no such bound, so the limit
// here only keeps a runaway caller from exhausting descriptors.
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 256;

// Events. An empty name makes an unnamed event. Names, after their namespace
// prefix, may not contain '/' or '\\' (ERROR_INVALID_NAME) and are at most 260
// characters.
HANDLE CreateEvent(bool manualReset, bool initialState, std::u16string_view name = {});
// Opens a named event created by this or another process, for SetEvent only
// (waiting on or resetting the opened handle fails with ERROR_ACCESS_DENIED);
// root's event opened by another user is for waiting only (SetEvent gives
// ERROR_ACCESS_DENIED, the wait never consumes the signal). ERROR_FILE_NOT_FOUND
// when no live event has the name; ERROR_ACCESS_DENIED for an event of another
// user than the caller and root.
HANDLE OpenEvent(std::u16string_view name);
// Opens a named event for its one waiter in another process (a session's agent
// waiting for the service's call): a wait that returns it consumes the signal,
// as an auto-reset event's does, and the handle cannot set it. It stays usable
// across its creator's restart. *owner (when given) gets the uid that owns the
// event, for a caller that trusts only some creators. Errors as OpenEvent.
HANDLE OpenEventToWait(std::u16string_view name, uid_t* owner = nullptr);
bool SetEvent(HANDLE event);
bool ResetEvent(HANDLE event);
// The eventfd behind an unnamed event, for a notifier that signals by adding to
// an eventfd's counter (as RegNotifyChangeKeyValue signals its event). Borrowed:
// valid while the handle is open, so a notifier that keeps it duplicates it.
// -1 with ERROR_NOT_SUPPORTED for a named event.
int EventDescriptor(HANDLE event);

// Waitable timers: one-shot, relative due times only. A negative dueTime is a
// relative time in 100-ns units (a positive, absolute one, and a period other
// than 0, fail with ERROR_NOT_SUPPORTED). Setting a timer makes it non-signalled;
// cancelling it leaves its signalled state as it is.
HANDLE CreateWaitableTimer(bool manualReset, const IClock& clock = Clock());
bool SetWaitableTimer(HANDLE timer, std::int64_t dueTime, LONG period);
bool CancelWaitableTimer(HANDLE timer);

// A named mutex, owned by the creating process from creation until its last
// handle closes: an flock()ed lock file "<name>.mutex" in the runtime folder, so
// the lock goes with the process however it ends. Creating a name that a live
// owner (this process or another) holds fails with ERROR_ALREADY_EXISTS. The lock
// file stays behind (removing it could let two owners lock two different files).
// A wait on it returns at once: its only owner is its creator.
HANDLE CreateMutex(std::u16string_view name);
// Whether a live owner (of any process) holds the named mutex now, asked
// without taking it: a probe that never waits and holds no lock past the call
// (for the service, which asks whether a session's agent runs before it starts
// another). False for a name nobody made, or a lock file that is not a regular
// file.
bool IsMutexHeld(std::u16string_view name);

// Change notifications on one folder (inotify; a sub-tree cannot be watched:
// ERROR_NOT_SUPPORTED). The handle becomes signalled at the first change of a
// kind the filter names and stays signalled until FindNextChangeNotification,
// which asks for the next change; a change made after the signal is never lost
// (it may only make one spurious signal). The path is UTF-8 at the boundary as
// every path; a missing folder gives ERROR_PATH_NOT_FOUND, a file
// ERROR_DIRECTORY, a filter without a known bit ERROR_INVALID_PARAMETER.
inline constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x001;  // file created, deleted, renamed
inline constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x002;   // folder created, deleted, renamed
inline constexpr DWORD FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004; // mode, owner, times set
inline constexpr DWORD FILE_NOTIFY_CHANGE_SIZE = 0x008;
inline constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010;
HANDLE FindFirstChangeNotification(std::u16string_view path, bool watchSubtree, DWORD filter);
bool FindNextChangeNotification(HANDLE handle);
// Closes the notification, as CloseHandle does.
bool FindCloseChangeNotification(HANDLE handle);
// A change notification for one file of a folder: the folder is watched, so a
// file that an editor replaces by a rename, or that is deleted and made again,
// stays watched. Signalled (until FindNextChangeNotification) once the file is
// closed after a write, renamed onto or away, deleted, or has its times or mode
// set; a file still being written does not signal before it is closed. The
// folder's own removal and a lost queue signal too (a change may hide behind
// them). fileName is one plain name (ERROR_INVALID_NAME otherwise); other errors
// as FindFirstChangeNotification.
HANDLE FindFirstFileChangeNotification(std::u16string_view folder, std::u16string_view fileName);

// A process handle (SYNCHRONIZE access): signalled once the process has ended.
// ERROR_INVALID_PARAMETER when no process has the id.
HANDLE OpenProcess(DWORD processId);
// Ends the process at once (SIGKILL through its pidfd, so a recycled process id
// is never hit). A killed process has no exit code on Linux: its parent sees
// SIGKILL, and exitCode is not kept. As on Windows, a process that has already
// ended fails with ERROR_ACCESS_DENIED, as does one this process may not signal;
// a handle that is no process handle fails with ERROR_INVALID_HANDLE.
bool TerminateProcess(HANDLE process, UINT exitCode);

// Another handle to the same object; it lives until it is closed itself.
HANDLE DuplicateHandle(HANDLE handle);
bool CloseHandle(HANDLE handle);

// Time-outs are in milliseconds on the given clock; INFINITE waits forever.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds, const IClock& clock = Clock());
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, DWORD milliseconds,
                             const IClock& clock = Clock());

// The Win32 error that a wait including this handle would fail with, or 0.
// Consumes nothing, so a caller can find which of several handles broke a wait.
DWORD WaitError(HANDLE handle);

// Closes its handle when it goes.
class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(HANDLE h) noexcept : m_handle(h) {}
    UniqueHandle(UniqueHandle&& other) noexcept : m_handle(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const noexcept { return m_handle; }
    explicit operator bool() const noexcept { return m_handle != nullptr; }
    HANDLE release() noexcept
    {
        HANDLE h = m_handle;
        m_handle = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) noexcept
    {
        if (m_handle) CloseHandle(m_handle);
        m_handle = h;
    }

private:
    HANDLE m_handle = nullptr;
};

namespace testhooks {
// Every wait that includes the object behind the handle fails with the code
// (0 clears it). Applies to all handles of the object.
bool InjectWaitFailure(HANDLE handle, DWORD error);
// The next creation of an event or a timer (in any thread) fails with the code.
void FailNextCreate(DWORD error);
// Open handles in the process, for leak checks.
std::size_t OpenHandleCount();
// How often a wait has gone to sleep after finding none of its objects
// signalled (once each time it blocks). A test that sees the count rise knows a
// waiter has looked at its objects, so a signal given now must wake it.
std::uint64_t WaitsBlocked();
// Blocks until WaitsBlocked() reaches the count; false after the real time-out
// (a waiter that never blocked).
bool AwaitWaitsBlocked(std::uint64_t count, std::chrono::milliseconds timeout = plat::testing::kHangGuard);
} // namespace testhooks

} // namespace plat::sync
