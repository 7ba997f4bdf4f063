#include "platform/sync/Sync.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/AwaitableCounter.h"
#include "platform/base/Text.h"
#include "platform/identity/ProcessTable.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"

namespace plat::sync {
namespace {

// Sets the last error and gives the failure value of the caller's kind.
HANDLE FailHandle(DWORD code) noexcept
{
    SetLastError(code);
    return nullptr;
}
bool Fail(DWORD code) noexcept
{
    SetLastError(code);
    return false;
}
bool FailErrno() noexcept
{
    SetLastErrorFromErrno(errno);
    return false;
}

bool IsReadable(int fd) noexcept
{
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Reads whatever is pending; true when anything was there.
bool Drain(int fd) noexcept
{
    bool any = false;
    char buffer[256];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return any; // EAGAIN: nothing more
    }
}

class Object {
public:
    virtual ~Object() = default;
    // True when the object is signalled; consumes an auto-reset object.
    virtual bool TryAcquire() = 0;
    // Descriptors that become readable when the object may have been signalled.
    virtual void AddPollFds(std::vector<pollfd>& fds) = 0;
    // True while the object's state depends on a clock that poll() cannot watch.
    virtual bool NeedsClockPolling() { return false; }
    virtual bool CanWait() const { return true; }

    std::atomic<DWORD> injectedFailure{0};
};

// ---- events ----------------------------------------------------------------

class EventObject final : public Object {
public:
    // fd: an eventfd, or a FIFO opened read-write. path: set for a named event
    // that this process created (removed again when the object goes).
    EventObject(int fd, bool manualReset, bool isFifo, bool canWait, std::string path)
        : m_fd(fd), m_manual(manualReset), m_fifo(isFifo), m_canWait(canWait), m_path(std::move(path))
    {
    }
    ~EventObject() override;

    // A handle of a user who may wait on the machine owner's event but not set it:
    // the FIFO's read end alone, which never consumes the signal.
    void MakeWaitOnly(std::string path, bool consumes = false)
    {
        m_waitOnly = true;
        m_consumes = consumes;
        m_reopenPath = std::move(path);
    }

    bool Set() noexcept
    {
        if (m_waitOnly) return Fail(ERROR_ACCESS_DENIED);
        if (m_fifo) {
            int pending = 0;
            if (::ioctl(m_fd, FIONREAD, &pending) == 0 && pending > 0) return true;
            char c = 1;
            ssize_t n;
            do {
                n = ::write(m_fd, &c, 1);
            } while (n < 0 && errno == EINTR);
            // A full FIFO is a signalled one.
            return n == 1 || (n < 0 && errno == EAGAIN) || FailErrno();
        }
        std::uint64_t one = 1;
        ssize_t n;
        do {
            n = ::write(m_fd, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
        return n == sizeof one || (n < 0 && errno == EAGAIN) || FailErrno();
    }
    void Reset() noexcept { Drain(m_fd); }

    bool TryAcquire() override
    {
        if (m_waitOnly) return WaitOnlySignalled();
        if (m_manual) return IsReadable(m_fd);
        return Drain(m_fd);
    }
    void AddPollFds(std::vector<pollfd>& fds) override { fds.push_back({m_fd, POLLIN, 0}); }
    bool CanWait() const override { return m_canWait; }
    bool IsFifo() const { return m_fifo; }
    int Fd() const { return m_fd; }

private:
    // Set while a byte is pending. A read end whose writers all closed (the
    // creator restarting) polls as hung up until reopened: it is put back in
    // place on the same descriptor number, so a wait in progress polls the fresh
    // one next time round instead of waking again and again.
    bool WaitOnlySignalled() noexcept
    {
        if (m_consumes) {
            if (Drain(m_fd)) return true;
        } else {
            int pending = 0;
            if (::ioctl(m_fd, FIONREAD, &pending) == 0 && pending > 0) return true;
        }
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0) {
            const int fresh = ::open(m_reopenPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
            if (fresh >= 0) {
                ::dup3(fresh, m_fd, O_CLOEXEC);
                ::close(fresh);
            }
        }
        return false;
    }

    int m_fd;
    bool m_manual;
    bool m_fifo;
    bool m_canWait;
    std::string m_path;
    bool m_waitOnly = false;
    bool m_consumes = false;
    std::string m_reopenPath;
};

DWORD CheckName(std::u16string_view name);

// Where a named object lives and what its name there is.
struct Place {
    std::string folder;
    std::string path;
    bool sessionFolder = false; // a session's own folder, not "run"
};

std::optional<DWORD> ParseSessionId(std::u16string_view digits)
{
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char16_t c : digits) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - u'0');
    }
    if (value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<DWORD>(value);
}

// The namespaces of Windows' object names: "Global\x" in "run" (only the machine's
// owner creates there, as Windows asks a privilege for global objects);
// "Session\<id>\x" in that session's folder; "Local\x" and a bare name in the
// caller's session's folder, or "run" for a program outside every session (or in
// one without a folder). The folder is checked as the state table says: another
// user's gives ERROR_ACCESS_DENIED.
DWORD PlaceOf(std::u16string_view name, std::string_view suffix, bool creating, Place* place)
{
    constexpr std::u16string_view kGlobal = u"Global\\", kLocal = u"Local\\", kSession = u"Session\\";
    std::optional<DWORD> session;
    bool global = false;
    if (name.substr(0, kGlobal.size()) == kGlobal) {
        name.remove_prefix(kGlobal.size());
        global = true;
    } else if (name.substr(0, kSession.size()) == kSession) {
        name.remove_prefix(kSession.size());
        const auto slash = name.find(u'\\');
        if (slash == std::u16string_view::npos) return ERROR_INVALID_NAME;
        session = ParseSessionId(name.substr(0, slash));
        if (!session) return ERROR_INVALID_NAME;
        name.remove_prefix(slash + 1);
    } else {
        if (name.substr(0, kLocal.size()) == kLocal) name.remove_prefix(kLocal.size());
        const auto self = sec::GetProcessTable()->Find(static_cast<DWORD>(::getpid()));
        const DWORD own = self ? self->sessionId : 0;
        if (own != 0 && sec::HasUsableSessionFolder(own)) session = own;
    }
    if (DWORD err = CheckName(name)) return err;
    std::string relative = "run";
    if (session) {
        relative = sec::SessionFolderName(*session);
        struct stat st{};
        if (::lstat(StatePath(relative).c_str(), &st) != 0 && errno == ENOENT) return ERROR_PATH_NOT_FOUND;
        place->sessionFolder = true;
    } else if (global && creating && !IsStateOwner()) {
        return ERROR_ACCESS_DENIED;
    }
    if (DWORD err = EnsureStateFolder(relative)) return err;
    place->folder = StatePath(relative);
    place->path = place->folder + "/" + Utf16ToUtf8(name) + std::string(suffix);
    return ERROR_SUCCESS;
}

// An object opens only when it is the caller's or the machine owner's.
bool OwnerAccepted(uid_t owner)
{
    if (owner == ::geteuid()) return true;
    struct stat st{};
    return ::stat(StateRoot().c_str(), &st) == 0 && st.st_uid == owner;
}

DWORD CheckName(std::u16string_view name)
{
    if (name.size() > 260) return ERROR_FILENAME_EXCED_RANGE;
    if (name == u"." || name == u"..") return ERROR_INVALID_NAME;
    for (char16_t c : name) {
        if (c == u'/' || c == u'\\' || c == 0) return ERROR_INVALID_NAME;
    }
    return ERROR_SUCCESS;
}

// Holds an exclusive lock on the runtime folder, so creating, replacing and
// removing a name never interleave between processes.
class FolderLock {
public:
    explicit FolderLock(const std::string& folder)
    {
        m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd >= 0) {
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FolderLock()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Ok() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

EventObject::~EventObject()
{
    if (!m_path.empty()) {
        std::string folder = m_path.substr(0, m_path.rfind('/'));
        FolderLock lock(folder);
        struct stat mine {}, there {};
        // Remove the name only when it is still ours.
        if (::fstat(m_fd, &mine) == 0 && ::lstat(m_path.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
            mine.st_ino == there.st_ino) {
            ::unlink(m_path.c_str());
        }
    }
    ::close(m_fd);
}

// ---- timers ----------------------------------------------------------------

class TimerObject final : public Object {
public:
    TimerObject(const IClock& clock, bool manualReset, int tfd)
        : m_clock(clock), m_manual(manualReset), m_tfd(tfd)
    {
    }
    ~TimerObject() override
    {
        if (m_tfd >= 0) ::close(m_tfd);
    }

    bool Set(std::uint64_t relativeTicks) noexcept
    {
        std::lock_guard l(m_mutex);
        m_due = m_clock.Monotonic() + relativeTicks;
        m_signalled = false;
        if (m_tfd >= 0) {
            Drain(m_tfd);
            itimerspec spec{};
            std::uint64_t ns = *m_due * 100;
            spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000ull);
            spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000ull);
            if (::timerfd_settime(m_tfd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
                m_due.reset();
                return FailErrno();
            }
        }
        return true;
    }
    bool Cancel() noexcept
    {
        std::lock_guard l(m_mutex);
        Refresh();
        m_due.reset();
        if (m_tfd >= 0) {
            itimerspec off{};
            ::timerfd_settime(m_tfd, 0, &off, nullptr);
        }
        return true;
    }

    bool TryAcquire() override
    {
        std::lock_guard l(m_mutex);
        Refresh();
        if (!m_signalled) return false;
        if (!m_manual) m_signalled = false;
        return true;
    }
    void AddPollFds(std::vector<pollfd>& fds) override
    {
        if (m_tfd >= 0) fds.push_back({m_tfd, POLLIN, 0});
    }
    bool NeedsClockPolling() override
    {
        std::lock_guard l(m_mutex);
        return m_tfd < 0 && m_due.has_value();
    }

private:
    void Refresh()
    {
        if (m_due && m_clock.Monotonic() >= *m_due) {
            m_signalled = true;
            m_due.reset();
            if (m_tfd >= 0) Drain(m_tfd);
        }
    }

    const IClock& m_clock;
    bool m_manual;
    int m_tfd;
    std::mutex m_mutex;
    std::optional<std::uint64_t> m_due;
    bool m_signalled = false;
};

// ---- change notifications --------------------------------------------------

class ChangeObject final : public Object {
public:
    // fileName: empty for every entry of the folder, else the one entry watched.
    ChangeObject(int fd, DWORD filter, std::string fileName = {})
        : m_fd(fd), m_filter(filter), m_fileName(std::move(fileName))
    {
    }
    ~ChangeObject() override { ::close(m_fd); }

    // Signalled from the first matching change until Next; reading the queue here
    // keeps poll() from waking again for the changes already counted.
    bool TryAcquire() override
    {
        std::lock_guard l(m_mutex);
        ReadChanges();
        return m_signalled;
    }
    void AddPollFds(std::vector<pollfd>& fds) override { fds.push_back({m_fd, POLLIN, 0}); }
    void Next()
    {
        std::lock_guard l(m_mutex);
        m_signalled = false;
    }

    static std::uint32_t WatchMask(DWORD filter) noexcept
    {
        std::uint32_t mask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        if (filter & (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME))
            mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
        if (filter & FILE_NOTIFY_CHANGE_ATTRIBUTES) mask |= IN_ATTRIB;
        if (filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE)) mask |= IN_MODIFY | IN_CLOSE_WRITE;
        return mask;
    }
    static constexpr std::uint32_t kFileEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;

private:
    void ReadChanges()
    {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return; // EAGAIN: nothing more
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string_view name =
                    event->len == 0 ? std::string_view() : std::string_view(event->name, ::strnlen(event->name, event->len));
                if (Matches(event->mask, name)) m_signalled = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    bool Matches(std::uint32_t mask, std::string_view name) const noexcept
    {
        // A lost queue or a folder that went away: better one signal too many.
        if (mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) return true;
        if (!m_fileName.empty()) return name == m_fileName && (mask & kFileEvents) != 0;
        const DWORD nameBit = (mask & IN_ISDIR) ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME;
        if ((mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) && (m_filter & nameBit)) return true;
        if ((mask & IN_ATTRIB) && (m_filter & FILE_NOTIFY_CHANGE_ATTRIBUTES)) return true;
        return (mask & (IN_MODIFY | IN_CLOSE_WRITE)) &&
               (m_filter & (FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE));
    }

    int m_fd;
    DWORD m_filter;
    std::string m_fileName;
    std::mutex m_mutex;
    bool m_signalled = false;
};

// ---- processes -------------------------------------------------------------

class ProcessObject final : public Object {
public:
    explicit ProcessObject(int pidfd) : m_fd(pidfd) {}
    ~ProcessObject() override { ::close(m_fd); }
    bool TryAcquire() override { return IsReadable(m_fd); }
    DWORD Kill() noexcept
    {
        // A process that has ended (even one not yet reaped, which would still take
        // the signal) cannot be terminated any more, as on Windows.
        if (IsReadable(m_fd)) return ERROR_ACCESS_DENIED;
        if (::syscall(SYS_pidfd_send_signal, m_fd, SIGKILL, nullptr, 0u) == 0) return ERROR_SUCCESS;
        if (errno == ESRCH || errno == EPERM) return ERROR_ACCESS_DENIED;
        return Win32FromErrno(errno);
    }
    void AddPollFds(std::vector<pollfd>& fds) override { fds.push_back({m_fd, POLLIN, 0}); }

private:
    int m_fd;
};

// ---- mutexes ---------------------------------------------------------------

class MutexObject final : public Object {
public:
    explicit MutexObject(int fd) : m_fd(fd) {}
    ~MutexObject() override { ::close(m_fd); } // releases the flock
    bool TryAcquire() override { return true; }
    void AddPollFds(std::vector<pollfd>&) override {}

private:
    int m_fd;
};

// ---- the handle table ------------------------------------------------------

class HandleTable {
public:
    HANDLE Add(std::shared_ptr<Object> object)
    {
        std::lock_guard l(m_mutex);
        std::uintptr_t value = m_next;
        m_next += 4;
        m_entries.emplace(value, std::move(object));
        return reinterpret_cast<HANDLE>(value);
    }
    std::shared_ptr<Object> Find(HANDLE h)
    {
        std::lock_guard l(m_mutex);
        auto it = m_entries.find(reinterpret_cast<std::uintptr_t>(h));
        return it == m_entries.end() ? nullptr : it->second;
    }
    std::shared_ptr<Object> Remove(HANDLE h)
    {
        std::lock_guard l(m_mutex);
        auto it = m_entries.find(reinterpret_cast<std::uintptr_t>(h));
        if (it == m_entries.end()) return nullptr;
        auto object = std::move(it->second);
        m_entries.erase(it);
        return object;
    }
    std::size_t Count()
    {
        std::lock_guard l(m_mutex);
        return m_entries.size();
    }

private:
    std::mutex m_mutex;
    // Values are never reused, so a stale handle cannot name a newer object.
    std::uintptr_t m_next = 4;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> m_entries;
};

HandleTable& Table()
{
    // Never destroyed: objects with static lifetime may close handles at exit.
    static HandleTable* table = new HandleTable;
    return *table;
}

std::atomic<DWORD> g_failNextCreate{0};

// Counts waits going to sleep, for tests (testhooks::WaitsBlocked).
AwaitableCounter& Blocked()
{
    static AwaitableCounter* blocked = new AwaitableCounter; // never destroyed, as the table
    return *blocked;
}
void CountBlockedWait() { Blocked().Increment(); }

DWORD TakeInjectedCreateFailure() noexcept { return g_failNextCreate.exchange(0); }

template <class T>
std::shared_ptr<T> FindAs(HANDLE h)
{
    auto object = std::dynamic_pointer_cast<T>(Table().Find(h));
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

HANDLE CreateNamedEvent(bool manualReset, bool initialState, std::u16string_view name)
{
    Place place;
    if (DWORD err = PlaceOf(name, "", true, &place)) return FailHandle(err);
    const std::string& path = place.path;
    // The machine owner's event in a session's folder may be waited on by the
    // session's user (never set: 0644) and stays until the folder goes, so a
    // waiter keeps it while its creator restarts.
    const bool shared = place.sessionFolder && IsStateOwner();

    FolderLock lock(place.folder);
    if (!lock.Ok()) return FailHandle(Win32FromErrno(errno));
    bool made = false;
    for (int attempt = 0;; ++attempt) {
        if (::mkfifo(path.c_str(), shared ? 0644 : 0600) == 0) {
            made = true;
            break;
        }
        if (errno != EEXIST || attempt > 0) return FailHandle(Win32FromErrno(errno));
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return FailHandle(Win32FromErrno(errno));
        if (!S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) return FailHandle(ERROR_ALREADY_EXISTS);
        if (shared) break;
        // A live event always has its creator's read end open.
        int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (probe >= 0) {
            ::close(probe);
            return FailHandle(ERROR_ALREADY_EXISTS);
        }
        if (errno != ENXIO) return FailHandle(Win32FromErrno(errno));
        // Left behind by a process that ended.
        if (::unlink(path.c_str()) != 0) return FailHandle(Win32FromErrno(errno));
    }
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        DWORD err = Win32FromErrno(errno);
        if (made) ::unlink(path.c_str());
        return FailHandle(err);
    }
    // The mode mkfifo left after the umask is made the one meant.
    if (made && ::fchmod(fd, shared ? 0644 : 0600) != 0) {
        const DWORD err = Win32FromErrno(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return FailHandle(err);
    }
    auto event = std::make_shared<EventObject>(fd, manualReset, true, true, shared ? std::string() : path);
    if (initialState) event->Set();
    return Table().Add(std::move(event));
}

} // namespace

HANDLE CreateEvent(bool manualReset, bool initialState, std::u16string_view name)
{
    if (DWORD err = TakeInjectedCreateFailure()) return FailHandle(err);
    if (!name.empty()) return CreateNamedEvent(manualReset, initialState, name);
    int fd = ::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return FailHandle(Win32FromErrno(errno));
    return Table().Add(std::make_shared<EventObject>(fd, manualReset, false, true, std::string()));
}

HANDLE OpenEvent(std::u16string_view name)
{
    if (name.empty()) return FailHandle(ERROR_INVALID_PARAMETER);
    Place place;
    if (DWORD err = PlaceOf(name, "", false, &place)) return FailHandle(err);
    const std::string& path = place.path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return FailHandle(Win32FromErrno(errno));
    if (!S_ISFIFO(st.st_mode)) return FailHandle(ERROR_FILE_NOT_FOUND);
    if (!OwnerAccepted(st.st_uid)) return FailHandle(ERROR_ACCESS_DENIED);
    if (st.st_uid != ::geteuid() && ::geteuid() != 0) {
        // The machine owner's event: this user may wait on it, not set it.
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return FailHandle(Win32FromErrno(errno));
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
            ::close(fd);
            return FailHandle(ERROR_FILE_NOT_FOUND);
        }
        auto event = std::make_shared<EventObject>(fd, true, true, true, std::string());
        event->MakeWaitOnly(path);
        return Table().Add(std::move(event));
    }
    // Fails with ENXIO when no process holds the event any more.
    int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (probe < 0) return FailHandle(Win32FromErrno(errno));
    ::close(probe);
    // Read-write, so a write can never raise SIGPIPE if the creator goes away.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return FailHandle(Win32FromErrno(errno));
    return Table().Add(std::make_shared<EventObject>(fd, false, true, false, std::string()));
}

HANDLE OpenEventToWait(std::u16string_view name, uid_t* owner)
{
    if (name.empty()) return FailHandle(ERROR_INVALID_PARAMETER);
    Place place;
    if (DWORD err = PlaceOf(name, "", false, &place)) return FailHandle(err);
    struct stat st {};
    if (::lstat(place.path.c_str(), &st) != 0) return FailHandle(Win32FromErrno(errno));
    if (!S_ISFIFO(st.st_mode)) return FailHandle(ERROR_FILE_NOT_FOUND);
    if (!OwnerAccepted(st.st_uid)) return FailHandle(ERROR_ACCESS_DENIED);
    int fd = ::open(place.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return FailHandle(Win32FromErrno(errno));
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
        ::close(fd);
        return FailHandle(ERROR_FILE_NOT_FOUND);
    }
    if (owner != nullptr) *owner = opened.st_uid;
    auto event = std::make_shared<EventObject>(fd, false, true, true, std::string());
    event->MakeWaitOnly(place.path, true);
    return Table().Add(std::move(event));
}

bool SetEvent(HANDLE event)
{
    auto object = FindAs<EventObject>(event);
    return object && object->Set();
}

bool ResetEvent(HANDLE event)
{
    auto object = FindAs<EventObject>(event);
    if (!object) return false;
    if (!object->CanWait()) return Fail(ERROR_ACCESS_DENIED);
    object->Reset();
    return true;
}

int EventDescriptor(HANDLE event)
{
    auto object = FindAs<EventObject>(event);
    if (!object) return -1;
    if (object->IsFifo()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return -1;
    }
    return object->Fd();
}

HANDLE CreateWaitableTimer(bool manualReset, const IClock& clock)
{
    if (DWORD err = TakeInjectedCreateFailure()) return FailHandle(err);
    int tfd = -1;
    // The kernel can keep the time only for the clock it shares with us.
    if (dynamic_cast<const SystemClock*>(&clock) != nullptr) {
        tfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (tfd < 0) return FailHandle(Win32FromErrno(errno));
    }
    return Table().Add(std::make_shared<TimerObject>(clock, manualReset, tfd));
}

bool SetWaitableTimer(HANDLE timer, std::int64_t dueTime, LONG period)
{
    auto object = FindAs<TimerObject>(timer);
    if (!object) return false;
    if (dueTime > 0 || period != 0) return Fail(ERROR_NOT_SUPPORTED);
    return object->Set(static_cast<std::uint64_t>(-dueTime));
}

bool CancelWaitableTimer(HANDLE timer)
{
    auto object = FindAs<TimerObject>(timer);
    return object && object->Cancel();
}

HANDLE CreateMutex(std::u16string_view name)
{
    if (DWORD err = TakeInjectedCreateFailure()) return FailHandle(err);
    if (name.empty()) return FailHandle(ERROR_INVALID_PARAMETER);
    Place place;
    if (DWORD err = PlaceOf(name, ".mutex", true, &place)) return FailHandle(err);
    const std::string& path = place.path;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return FailHandle(Win32FromErrno(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return FailHandle(ERROR_ACCESS_DENIED);
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        DWORD err = errno == EWOULDBLOCK ? ERROR_ALREADY_EXISTS : Win32FromErrno(errno);
        ::close(fd);
        return FailHandle(err);
    }
    return Table().Add(std::make_shared<MutexObject>(fd));
}

bool IsMutexHeld(std::u16string_view name)
{
    Place place;
    if (name.empty() || PlaceOf(name, ".mutex", false, &place) != ERROR_SUCCESS) return false;
    // Another user's file: never followed through a link, never a FIFO that
    // would block the open.
    const int fd = ::open(place.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool held = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A shared lock is refused only by an owner's exclusive one.
        int rc;
        do {
            rc = ::flock(fd, LOCK_SH | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        held = rc != 0 && errno == EWOULDBLOCK;
    }
    ::close(fd); // lets go of the shared lock, if it was had
    return held;
}

HANDLE FindFirstChangeNotification(std::u16string_view path, bool watchSubtree, DWORD filter)
{
    constexpr DWORD kKnown = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                             FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
    if (path.empty() || (filter & kKnown) == 0 || (filter & ~kKnown) != 0) return FailHandle(ERROR_INVALID_PARAMETER);
    if (watchSubtree) return FailHandle(ERROR_NOT_SUPPORTED);
    if (DWORD err = TakeInjectedCreateFailure()) return FailHandle(err);
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return FailHandle(Win32FromErrno(errno));
    const std::string folder = Utf16ToUtf8(path);
    if (::inotify_add_watch(fd, folder.c_str(), ChangeObject::WatchMask(filter)) < 0) {
        const int err = errno;
        ::close(fd);
        if (err == ENOENT) return FailHandle(ERROR_PATH_NOT_FOUND);
        if (err == ENOTDIR) return FailHandle(ERROR_DIRECTORY);
        return FailHandle(Win32FromErrno(err));
    }
    return Table().Add(std::make_shared<ChangeObject>(fd, filter));
}

HANDLE FindFirstFileChangeNotification(std::u16string_view folder, std::u16string_view fileName)
{
    if (folder.empty()) return FailHandle(ERROR_INVALID_PARAMETER);
    if (fileName.empty() || CheckName(fileName) != ERROR_SUCCESS) return FailHandle(ERROR_INVALID_NAME);
    if (DWORD err = TakeInjectedCreateFailure()) return FailHandle(err);
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return FailHandle(Win32FromErrno(errno));
    const std::string path = Utf16ToUtf8(folder);
    constexpr std::uint32_t kMask = ChangeObject::kFileEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(fd, path.c_str(), kMask) < 0) {
        const int err = errno;
        ::close(fd);
        if (err == ENOENT) return FailHandle(ERROR_PATH_NOT_FOUND);
        if (err == ENOTDIR) return FailHandle(ERROR_DIRECTORY);
        return FailHandle(Win32FromErrno(err));
    }
    return Table().Add(std::make_shared<ChangeObject>(fd, 0, Utf16ToUtf8(fileName)));
}

bool FindNextChangeNotification(HANDLE handle)
{
    auto object = FindAs<ChangeObject>(handle);
    if (!object) return false;
    object->Next();
    return true;
}

bool FindCloseChangeNotification(HANDLE handle)
{
    if (!FindAs<ChangeObject>(handle)) return false;
    return CloseHandle(handle);
}

HANDLE OpenProcess(DWORD processId)
{
    if (processId == 0 || processId > static_cast<DWORD>(INT_MAX)) return FailHandle(ERROR_INVALID_PARAMETER);
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0u));
    if (fd < 0) return FailHandle(Win32FromErrno(errno)); // pidfds are close-on-exec already
    return Table().Add(std::make_shared<ProcessObject>(fd));
}

bool TerminateProcess(HANDLE process, UINT /*exitCode: a killed process has none on Linux*/)
{
    auto object = FindAs<ProcessObject>(process);
    if (!object) return false;
    if (DWORD err = object->Kill()) return Fail(err);
    return true;
}

HANDLE DuplicateHandle(HANDLE handle)
{
    auto object = Table().Find(handle);
    if (!object) return FailHandle(ERROR_INVALID_HANDLE);
    return Table().Add(std::move(object));
}

bool CloseHandle(HANDLE handle)
{
    // The object goes with its last handle, outside the table's lock.
    auto object = Table().Remove(handle);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    return true;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds, const IClock& clock)
{
    return WaitForMultipleObjects(1, &handle, milliseconds, clock);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, DWORD milliseconds, const IClock& clock)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Holding the objects keeps them alive even if their handles are closed
    // while we wait.
    std::vector<std::shared_ptr<Object>> objects;
    objects.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        auto object = Table().Find(handles[i]);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (!object->CanWait()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }

    const bool systemClock = dynamic_cast<const SystemClock*>(&clock) != nullptr;
    std::optional<std::uint64_t> deadline;
    if (milliseconds != INFINITE) deadline = clock.Monotonic() + milliseconds * kTicksPerMillisecond;

    std::vector<pollfd> fds;
    for (;;) {
        for (auto& object : objects) {
            if (DWORD err = object->injectedFailure.load()) {
                SetLastError(err);
                return WAIT_FAILED;
            }
        }
        for (DWORD i = 0; i < count; ++i) {
            if (objects[i]->TryAcquire()) return WAIT_OBJECT_0 + i;
        }
        std::uint64_t now = clock.Monotonic();
        if (deadline && now >= *deadline) return WAIT_TIMEOUT;

        fds.clear();
        bool clockPolling = deadline.has_value() && !systemClock;
        for (auto& object : objects) {
            object->AddPollFds(fds);
            clockPolling = object->NeedsClockPolling() || clockPolling;
        }
        int timeout = -1;
        if (deadline) {
            std::uint64_t ms = (*deadline - now + kTicksPerMillisecond - 1) / kTicksPerMillisecond;
            timeout = static_cast<int>(std::min<std::uint64_t>(ms, INT_MAX));
        }
        // A test's clock moves without the kernel knowing: look again soon.
        if (clockPolling && (timeout < 0 || timeout > 1)) timeout = 1;
        CountBlockedWait();
        int rc = ::poll(fds.data(), fds.size(), timeout);
        if (rc < 0 && errno != EINTR) {
            SetLastErrorFromErrno(errno);
            return WAIT_FAILED;
        }
    }
}

DWORD WaitError(HANDLE handle)
{
    auto object = Table().Find(handle);
    if (!object) return ERROR_INVALID_HANDLE;
    if (!object->CanWait()) return ERROR_ACCESS_DENIED;
    return object->injectedFailure.load();
}

namespace testhooks {

bool InjectWaitFailure(HANDLE handle, DWORD error)
{
    auto object = Table().Find(handle);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    object->injectedFailure.store(error);
    return true;
}

void FailNextCreate(DWORD error) { g_failNextCreate.store(error); }

std::size_t OpenHandleCount() { return Table().Count(); }

std::uint64_t WaitsBlocked() { return Blocked().Value(); }

bool AwaitWaitsBlocked(std::uint64_t count, std::chrono::milliseconds timeout)
{
    return Blocked().AwaitAtLeast(count, timeout);
}

} // namespace testhooks

} // namespace plat::sync
