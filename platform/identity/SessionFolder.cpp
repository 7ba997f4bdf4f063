#include "platform/identity/SessionFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/base/PlatformLog.h"
#include "platform/base/ScheduledPeriod.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/TrustedFile.h"
#include "platform/stateroot/StateRoot.h"

namespace plat::sec {
namespace {

using files::UniqueFd;

// Where earlier versions kept what a removal set aside: beside the sessions'
// folders, "sessions/.gone.<id>.<pid>.<n>". A sweeper moves them into the
// aside folder.
constexpr std::string_view kOldAsidePrefix = ".gone.";

// Exit codes of the emptier (platform/identity/tools/EmptyFolderMain.cpp).
constexpr int kEmptierEmptied = 0;
constexpr int kEmptierProgress = 1;
constexpr int kEmptierRefused = 2;
constexpr int kEmptierNoProgress = 3;
// What RunEmptier returns for an emptier that never ran or did not end by itself.
constexpr int kNotStarted = -2;
constexpr int kEnded = -1;

constexpr std::uint64_t kTicksPerMs = 10000;

std::string BuiltEmptier() { return KESTROVA_FOLDER_EMPTIER; }

DWORD Finish(DWORD code)
{
    if (code != ERROR_SUCCESS) SetLastError(code);
    return code;
}

UniqueFd OpenFolderAt(int at, const char* name)
{
    return UniqueFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Moves `from` of `fromDir` to a new name in `toDir`, "<stem>.<pid>.<n>", none taken yet.
DWORD MoveAside(int fromDir, const std::string& from, int toDir, std::string_view stem, std::string* moved)
{
    static std::atomic<unsigned> moves{0};
    for (int tries = 0;; ++tries) {
        *moved = std::string(stem) + "." + std::to_string(::getpid()) + "." + std::to_string(moves.fetch_add(1));
        if (::renameat2(fromDir, from.c_str(), toDir, moved->c_str(), RENAME_NOREPLACE) == 0) return ERROR_SUCCESS;
        if (errno != EEXIST || tries == 100) return Win32FromErrno(errno);
    }
}

// The names a folder holds ("." and ".." left out), read through a description
// of its own; none when it cannot be read.
std::vector<std::string> NamesIn(int folder)
{
    std::vector<std::string> names;
    const int listFd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return names;
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        ::close(listFd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

std::string WaitText(std::chrono::milliseconds wait)
{
    if (wait.count() >= 60000 && wait.count() % 60000 == 0) return std::to_string(wait.count() / 60000) + " min";
    if (wait.count() >= 1000 && wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
    return std::to_string(wait.count()) + " ms";
}

// "<n> folder(s) of ended sessions wait(s) in <where>."
std::string WaitingText(std::size_t n, const std::string& where)
{
    return n == 1 ? "1 folder of an ended session waits in " + where + "."
                  : std::to_string(n) + " folders of ended sessions wait in " + where + ".";
}

} // namespace

std::string SessionFolderName(DWORD sessionId) { return "sessions/" + std::to_string(sessionId); }

DWORD EnsureSessionFolder(DWORD sessionId, uid_t uid)
{
    if (!IsStateOwner()) return Finish(ERROR_ACCESS_DENIED);
    return Finish(EnsureStateFolderOwnedBy(SessionFolderName(sessionId), uid));
}

DWORD RemoveSessionFolder(DWORD sessionId, std::string* aside)
{
    if (aside != nullptr) aside->clear();
    if (!IsStateOwner()) return Finish(ERROR_ACCESS_DENIED);
    if (DWORD code = EnsureStateFolder(kAsideFolder)) return Finish(code);
    const UniqueFd sessions(::open(StatePath("sessions").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sessions.Get() < 0) return Finish(Win32FromErrno(errno));
    const UniqueFd gone = OpenFolderAt(sessions.Get(), ".gone");
    if (gone.Get() < 0) return Finish(Win32FromErrno(errno));
    const std::string name = std::to_string(sessionId);
    struct stat st{};
    if (::fstatat(sessions.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? ERROR_SUCCESS : Finish(Win32FromErrno(errno));
    if (!S_ISDIR(st.st_mode)) {
        // A link or file in the folder's place goes itself; its target stays.
        if (::unlinkat(sessions.Get(), name.c_str(), 0) != 0 && errno != ENOENT) return Finish(Win32FromErrno(errno));
        return ERROR_SUCCESS;
    }
    std::string moved;
    if (DWORD code = MoveAside(sessions.Get(), name, gone.Get(), name, &moved)) {
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
        return Finish(code);
    }
    if (aside != nullptr) *aside = std::string(kAsideFolder) + "/" + moved;
    return ERROR_SUCCESS;
}

bool HasUsableSessionFolder(DWORD sessionId)
{
    struct stat st{};
    if (::lstat(StatePath(SessionFolderName(sessionId)).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return EnsureStateFolder(SessionFolderName(sessionId)) == ERROR_SUCCESS;
}

// ---- The sweeper ------------------------------------------------------------------

SessionFolderSweeper::SessionFolderSweeper() : SessionFolderSweeper(Options{}) {}

SessionFolderSweeper::SessionFolderSweeper(Options options)
    : m_clock(options.clock != nullptr ? *options.clock : Clock()),
      m_emptier(options.emptier.empty() ? BuiltEmptier() : std::move(options.emptier)),
      m_emptyingBound(options.emptyingBound),
      m_stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

SessionFolderSweeper::~SessionFolderSweeper() { Stop(); }

void SessionFolderSweeper::Poke()
{
    if (!IsStateOwner()) return;
    struct stat st{};
    const bool folder = ::lstat(StatePath(kAsideFolder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const std::int64_t change[4] = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    std::unique_lock lock(m_mutex);
    if (m_stopped) return;
    const bool first = !m_seen;
    bool old = false;
    if (first) {
        // The first look also takes what earlier versions left beside the sessions.
        lock.unlock();
        if (const UniqueFd sessions(::open(StatePath("sessions").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            sessions.Get() >= 0) {
            for (const std::string& name : NamesIn(sessions.Get())) old = old || name.starts_with(kOldAsidePrefix);
        }
        lock.lock();
        if (m_stopped) return;
    }
    const bool changed = first || !std::equal(std::begin(change), std::end(change), std::begin(m_lastChange));
    m_seen = true;
    std::copy(std::begin(change), std::end(change), std::begin(m_lastChange));
    if (!folder && !old) return;
    if (!changed) {
        // The folder's times have a coarse grain: a folder set aside within it,
        // after the last look, leaves them as they were.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_sec > std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec) + 1) return;
    }
    m_rescan = true;
    if (!m_thread.joinable()) m_thread = std::jthread([this] { Run(); });
    m_cv.notify_all();
}

void SessionFolderSweeper::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_cv.notify_all();
    }
    const std::uint64_t one = 1;
    if (m_stopEvent.Get() >= 0) [[maybe_unused]] const ssize_t told = ::write(m_stopEvent.Get(), &one, sizeof one);
    if (m_thread.joinable()) m_thread.join();
}

SessionFolderSweeper::Counts SessionFolderSweeper::Done() const
{
    std::lock_guard lock(m_mutex);
    return m_counts;
}

bool SessionFolderSweeper::AwaitTries(std::uint64_t tries, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_counts.tries >= tries; });
}

void SessionFolderSweeper::Run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopped) {
        if (m_rescan) {
            m_rescan = false;
            ScanLocked(lock);
            continue;
        }
        auto next = m_waiting.end();
        for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
            if (next == m_waiting.end() ||
                std::tie(it->second.due, it->second.order) < std::tie(next->second.due, next->second.order))
                next = it;
        }
        auto wake = [this] { return m_stopped || m_rescan; };
        if (next == m_waiting.end()) {
            m_cv.wait(lock, wake);
            continue;
        }
        if (m_clock.Monotonic() < next->second.due) {
            m_clock.WaitUntil(next->second.due, lock, m_cv, wake);
            continue;
        }
        const std::string name = next->first;
        lock.unlock();
        const Outcome outcome = Sweep(name);
        lock.lock();

        std::chrono::milliseconds wait{0};
        if (auto it = m_waiting.find(name); it != m_waiting.end()) {
            Waiting& w = it->second;
            if (outcome == Outcome::Removed) {
                m_waiting.erase(it);
                ++m_counts.removed;
            } else {
                if (outcome == Outcome::Progress) {
                    wait = ScheduledPeriod(kAfterProgress);
                    w.backOff = 0;
                } else {
                    const std::uint64_t first = ScheduledPeriod(kFirstBackOff).count() * kTicksPerMs;
                    const std::uint64_t longest = ScheduledPeriod(kLongestBackOff).count() * kTicksPerMs;
                    w.backOff = w.backOff == 0 ? first : std::min(w.backOff * 2, longest);
                    wait = std::chrono::milliseconds(w.backOff / kTicksPerMs);
                }
                w.due = m_clock.Monotonic() + static_cast<std::uint64_t>(wait.count()) * kTicksPerMs;
                w.order = ++m_order;
            }
        }
        m_counts.leftovers = m_waiting.size();
        m_counts.nextTry = NextTryLocked();
        const std::size_t leftovers = m_counts.leftovers;
        lock.unlock();
        const std::string where = StatePath(kAsideFolder);
        if (outcome == Outcome::Removed) {
            PlatformLog(PlatformLogLevel::Info,
                        "Removed " + where + "/" + name + "." + (leftovers == 0 ? "" : " " + WaitingText(leftovers, where)));
        } else {
            PlatformLog(PlatformLogLevel::Warning,
                        "The folder " + where + "/" + name + " of an ended session is not empty yet; it is tried again in " +
                            WaitText(wait) + ". " + WaitingText(leftovers, where));
        }
        lock.lock();
        // A try counts once its lines are written: whoever awaits it reads them.
        ++m_counts.tries;
        m_cv.notify_all();
    }
}

std::uint64_t SessionFolderSweeper::NextTryLocked() const
{
    std::uint64_t next = 0;
    for (const auto& [name, waiting] : m_waiting) next = next == 0 ? waiting.due : std::min(next, waiting.due);
    return next;
}

void SessionFolderSweeper::ScanLocked(std::unique_lock<std::mutex>& lock)
{
    lock.unlock();
    std::vector<std::string> names;
    bool listed = false;
    if (const DWORD code = EnsureStateFolder(kAsideFolder); code != ERROR_SUCCESS) {
        PlatformLog(PlatformLogLevel::Error, "Cannot use " + StatePath(kAsideFolder) + " (error " +
                                                 std::to_string(code) + "): the folders of ended sessions stay.");
    } else if (const UniqueFd sessions(
                   ::open(StatePath("sessions").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
               sessions.Get() >= 0) {
        if (const UniqueFd gone = OpenFolderAt(sessions.Get(), ".gone"); gone.Get() >= 0) {
            for (const std::string& old : NamesIn(sessions.Get())) {
                if (!old.starts_with(kOldAsidePrefix)) continue;
                std::string moved;
                const std::string_view rest = std::string_view(old).substr(kOldAsidePrefix.size());
                MoveAside(sessions.Get(), old, gone.Get(), rest.substr(0, rest.find('.')), &moved);
            }
            names = NamesIn(gone.Get());
            listed = true;
        }
    }
    lock.lock();
    if (!listed) return;
    std::sort(names.begin(), names.end());
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        it = std::binary_search(names.begin(), names.end(), it->first) ? std::next(it) : m_waiting.erase(it);
    }
    const std::uint64_t now = m_clock.Monotonic();
    for (const std::string& name : names) {
        if (!m_waiting.contains(name)) m_waiting.emplace(name, Waiting{now, ++m_order, 0});
    }
    m_counts.leftovers = m_waiting.size();
    m_counts.nextTry = NextTryLocked();
}

SessionFolderSweeper::Outcome SessionFolderSweeper::Sweep(const std::string& name)
{
    const UniqueFd gone(::open(StatePath(kAsideFolder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (gone.Get() < 0) return Outcome::NoProgress;
    struct stat st{};
    if (::fstatat(gone.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Outcome::Removed : Outcome::NoProgress;
    if (!S_ISDIR(st.st_mode)) {
        return ::unlinkat(gone.Get(), name.c_str(), 0) == 0 || errno == ENOENT ? Outcome::Removed : Outcome::NoProgress;
    }
    // Empty already: nothing for the user's rights to do.
    if (::unlinkat(gone.Get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Outcome::Removed;
    // Only root can reach it here, so it is the folder root moved aside.
    const UniqueFd folder = OpenFolderAt(gone.Get(), name.c_str());
    if (folder.Get() < 0 || ::fstat(folder.Get(), &st) != 0) return Outcome::NoProgress;
    const int code = RunEmptier(folder.Get(), st.st_uid, name);
    if (code == kEmptierEmptied || code == kEmptierProgress) {
        if (::unlinkat(gone.Get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Outcome::Removed;
        // Something came in after the emptier's last look: soon again.
        return Outcome::Progress;
    }
    return Outcome::NoProgress;
}

int SessionFolderSweeper::RunEmptier(int folder, uid_t owner, const std::string& name)
{
    const std::string where = StatePath(kAsideFolder) + "/" + name;
    // Root starts it: whoever could change the binary, or a folder above it,
    // could run anything as root.
    const files::TrustedFile binary = files::TrustedFile::Open(m_emptier, files::TrustedFile::Ancestors::Examined);
    if (!binary.Trusted()) {
        PlatformLog(PlatformLogLevel::Error, "Will not start " + m_emptier + " to empty " + where + ": " +
                                                 Utf16ToUtf8(binary.Reason()) + ".");
        return kNotStarted;
    }
    // Above the descriptors the spawn hands on, so that neither lands on the other.
    const UniqueFd folderCopy(::fcntl(folder, F_DUPFD_CLOEXEC, 10));
    const UniqueFd binaryCopy(::fcntl(binary.Descriptor(), F_DUPFD_CLOEXEC, 10));
    if (folderCopy.Get() < 0 || binaryCopy.Get() < 0) return kNotStarted;
    std::string program = "kplat-emptyfolder", uid = std::to_string(owner);
    char* argv[] = {program.data(), uid.data(), nullptr};
    char* envp[] = {nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_adddup2(&actions, folderCopy.Get(), 3);
    ::posix_spawn_file_actions_adddup2(&actions, binaryCopy.Get(), 4);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Nor any output of this process's: the user may stop it, and whoever reads
    // the service's output to its end would wait for the user.
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addchdir_np(&actions, "/");
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    // In a session of its own: the user's process shares nothing of the service's.
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    // The checked file itself is what runs, never whatever its path names by then.
    const int err = ::posix_spawn(&pid, "/proc/self/fd/4", &actions, &attributes, argv, envp);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (err != 0) {
        PlatformLog(PlatformLogLevel::Error, "Could not start " + m_emptier + " to empty " + where + ": " +
                                                 Utf16ToUtf8(SystemMessageText(Win32FromErrno(err))));
        return kNotStarted;
    }
    PlatformLog(PlatformLogLevel::Info, "Emptying " + where + " with the rights of uid " + uid + " (process " +
                                            std::to_string(pid) + ").");

    // Its end, its time, or this sweeper's stop, whichever comes first; without
    // a way to wait for all three it is not waited for at all.
    bool ended = false;
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
    if (pidfd.Get() >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + m_emptyingBound;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd waits[2] = {{pidfd.Get(), POLLIN, 0}, {m_stopEvent.Get(), POLLIN, 0}};
            const int n = ::poll(waits, m_stopEvent.Get() >= 0 ? 2 : 1,
                                 static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30)));
            if (n < 0 && errno == EINTR) continue;
            ended = n > 0 && (waits[0].revents & POLLIN) != 0;
            break;
        }
    }
    if (!ended) {
        // pidfd_send_signal reaches this child even were its number reused; it is
        // not reaped yet, so kill() reaches it as well where there is no pidfd.
        if (pidfd.Get() < 0 || ::syscall(SYS_pidfd_send_signal, pidfd.Get(), SIGKILL, nullptr, 0u) != 0)
            ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return kEnded;
    }
    bool stopping = false;
    {
        std::lock_guard lock(m_mutex);
        stopping = m_stopped;
    }
    if (!ended) {
        if (!stopping)
            PlatformLog(PlatformLogLevel::Warning,
                        "The emptier of " + where + " (process " + std::to_string(pid) + ") was ended " +
                            (pidfd.Get() < 0 ? std::string("at once: its end cannot be awaited here")
                                             : "after " + WaitText(m_emptyingBound)) +
                            ".");
        return kEnded;
    }
    if (!WIFEXITED(status)) {
        PlatformLog(PlatformLogLevel::Warning, "The emptier of " + where + " (process " + std::to_string(pid) +
                                                   ") was ended by signal " + std::to_string(WTERMSIG(status)) + ".");
        return kEnded;
    }
    const int code = WEXITSTATUS(status);
    if (code != kEmptierEmptied && code != kEmptierProgress && code != kEmptierNoProgress)
        PlatformLog(PlatformLogLevel::Error, "The emptier of " + where + " refused to run (exit code " +
                                                 std::to_string(code) + ").");
    static_assert(kEmptierRefused == 2);
    return code;
}

} // namespace plat::sec
