#include "platform/window/SessionNotification.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>

#include "platform/base/PlatformLog.h"
#include "platform/base/WinError.h"
#include "platform/files/AtomicWrite.h"
#include "platform/files/CheckedFile.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/window/MessageFrame.h"
#include "platform/window/PostRound.h"
#include "platform/window/Window.h"
#include "platform/window/WindowList.h"

namespace plat::window {
namespace {

std::string ToHex(UINT value)
{
    char text[16];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value, 16);
    return std::string(text, end);
}

constexpr std::uint64_t kMaxTableBytes = 64 * 1024;

std::string TablePath() { return StatePath(WindowTableFolder() + "/wtsnotify.txt"); }

// One writer at a time per session: the lock file beside the table.
class TableLock {
public:
    TableLock()
    {
        m_fd = ::open(StatePath(WindowTableFolder() + "/wtsnotify.lock").c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd >= 0) ::flock(m_fd, LOCK_EX);
    }
    ~TableLock()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    int m_fd = -1;
};

// The recorded handles, one decimal a line; a damaged line is skipped.
DWORD ReadTable(std::vector<HWND>* windows)
{
    windows->clear();
    files::CheckedFile file = files::CheckedFile::OpenForRead(TablePath(), kMaxTableBytes);
    if (file.Fault() == files::CheckedFault::Missing) return ERROR_SUCCESS;
    if (!file) return file.Error() != 0 ? file.Error() : ERROR_ACCESS_DENIED;
    std::string text;
    if (DWORD rc = file.ReadAll(text)) return rc;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        HWND handle = 0;
        const auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + end, handle);
        if (ec == std::errc() && ptr == text.data() + end && handle != 0) windows->push_back(handle);
        at = end + 1;
    }
    return ERROR_SUCCESS;
}

DWORD WriteTable(const std::vector<HWND>& windows)
{
    std::string text;
    for (HWND w : windows) text += std::to_string(w) + "\n";
    return files::WriteAtomically(TablePath(), text, 0600);
}

bool Fail(DWORD code)
{
    SetLastError(code);
    return false;
}

// Changes the table under its lock, keeping only windows that still exist.
bool Change(HWND window, bool add)
{
    TableLock lock;
    std::vector<HWND> windows;
    if (DWORD rc = ReadTable(&windows)) return Fail(rc);
    std::erase_if(windows, [&](HWND w) { return w == window || !IsWindow(w); });
    if (add) windows.push_back(window);
    if (DWORD rc = WriteTable(windows)) return Fail(rc);
    return true;
}

} // namespace

bool WTSRegisterSessionNotification(HWND window, DWORD flags)
{
    if (flags != NOTIFY_FOR_THIS_SESSION) return Fail(ERROR_INVALID_PARAMETER);
    DWORD owner = 0;
    if (GetWindowThreadProcessId(window, &owner) == 0 || owner != static_cast<DWORD>(::getpid()))
        return Fail(ERROR_INVALID_WINDOW_HANDLE);
    return Change(window, true);
}

bool WTSUnRegisterSessionNotification(HWND window) { return Change(window, false); }

DWORD SessionNotificationWindows(std::vector<HWND>* windows)
{
    if (DWORD rc = ReadTable(windows)) return rc;
    std::erase_if(*windows, [](HWND w) { return !IsWindow(w); });
    return ERROR_SUCCESS;
}

int PostSessionChange(UINT code, DWORD sessionId)
{
    std::vector<HWND> windows;
    if (SessionNotificationWindows(&windows) != ERROR_SUCCESS) return 0;
    const detail::PostRound round;
    int posted = 0;
    for (HWND w : windows) posted += PostMessageW(w, WM_WTSSESSION_CHANGE, code, static_cast<LPARAM>(sessionId)) ? 1 : 0;
    return posted;
}

int EndSessionWindows(std::uint32_t flags, UINT timeoutMs, bool inputSynchronous)
{
    struct InputSynchronousSends {
        explicit InputSynchronousSends(bool on) : on(on)
        {
            if (on) detail::SetSendsInputSynchronous(true);
        }
        ~InputSynchronousSends()
        {
            if (on) detail::SetSendsInputSynchronous(false);
        }
        bool on;
    } marked(inputSynchronous);
    std::vector<HWND> windows;
    EnumWindows(
        [](HWND w, LPARAM list) {
            reinterpret_cast<std::vector<HWND>*>(list)->push_back(w);
            return true;
        },
        reinterpret_cast<LPARAM>(&windows));
    const auto lParam = static_cast<LPARAM>(flags);
    // Every window is asked first; then each learns that the session ends.
    for (HWND w : windows) {
        std::uintptr_t answer = 0;
        SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, lParam, SMTO_ABORTIFHUNG, timeoutMs, &answer);
    }
    int answered = 0;
    std::vector<DWORD> owners;
    for (HWND w : windows) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        std::uintptr_t answer = 0;
        if (SendMessageTimeoutW(w, WM_ENDSESSION, 1, lParam, SMTO_ABORTIFHUNG, timeoutMs, &answer) != 0) {
            ++answered;
            if (owner != 0 && owner != static_cast<DWORD>(::getpid()) &&
                std::find(owners.begin(), owners.end(), owner) == owners.end())
                owners.push_back(owner);
        }
    }
    // The programs that answered end by themselves; the session's folder goes only
    // after them (or after the wait), so none writes into a folder being removed.
    for (DWORD owner : owners) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(owner), 0));
        if (pidfd < 0) continue;
        pollfd ended{pidfd, POLLIN, 0};
        while (::poll(&ended, 1, static_cast<int>(timeoutMs)) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
    }
    return answered;
}

std::vector<DWORD> SessionsWithFolders()
{
    std::vector<DWORD> sessions;
    const int fd = ::open(StatePath("sessions").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return sessions;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return sessions;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        DWORD id = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
        // Only a session's own name: decimal digits, no sign, no leading zero,
        // and not the id that stands for no session.
        if (ec != std::errc() || end != name.data() + name.size() || name[0] == '0' || name[0] == '+' ||
            id == 0xFFFFFFFFu)
            continue;
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
        sessions.push_back(id);
    }
    ::closedir(dir);
    std::sort(sessions.begin(), sessions.end());
    return sessions;
}

namespace {

// The desktop's top-level windows, each posted the message; failures are logged,
// a process that takes no message once for all its windows.
int PostToDesktop(const detail::PostRound& round, DWORD session, UINT message, WPARAM wParam, LPARAM lParam)
{
    const ThreadSessionDesktop desktop(session);
    std::vector<WindowRecord> windows;
    if (DWORD rc = ReadWindowList(&windows)) {
        PlatformLog(PlatformLogLevel::Warning, "message 0x" + ToHex(message) + " not posted to session " +
                                                   std::to_string(session) + ": its window table cannot be read (" +
                                                   std::to_string(rc) + "); skipped");
        return 0;
    }
    int posted = 0;
    for (const WindowRecord& w : windows) {
        if (w.parent != 0 || round.PassedOver(w.processId)) continue;
        if (PostMessageW(w.handle, message, wParam, lParam)) {
            ++posted;
            continue;
        }
        if (GetLastError() == ERROR_TIMEOUT) {
            PlatformLog(PlatformLogLevel::Warning, "message 0x" + ToHex(message) + " not posted to the windows of process " +
                                                       std::to_string(w.processId) + " of session " +
                                                       std::to_string(session) +
                                                       ": it does not take messages (stopped, or its queue is full); "
                                                       "skipped");
            continue;
        }
        PlatformLog(PlatformLogLevel::Warning, "message 0x" + ToHex(message) + " not posted to window " +
                                                   std::to_string(w.handle) + " of session " + std::to_string(session) +
                                                   " (process " + std::to_string(w.processId) + "): error " +
                                                   std::to_string(GetLastError()) + "; skipped");
    }
    return posted;
}

} // namespace

int PostToEverySession(UINT message, WPARAM wParam, LPARAM lParam)
{
    const detail::PostRound round;
    int posted = 0;
    for (const DWORD session : SessionsWithFolders()) {
        if (!sec::HasUsableSessionFolder(session)) {
            PlatformLog(PlatformLogLevel::Warning, "message 0x" + ToHex(message) + " not posted to session " +
                                                       std::to_string(session) +
                                                       ": its desktop is not this user's to reach; skipped");
            continue;
        }
        posted += PostToDesktop(round, session, message, wParam, lParam);
    }
    // The desktop outside every session (programs with no session of their own).
    posted += PostToDesktop(round, 0, message, wParam, lParam);
    return posted;
}

} // namespace plat::window
