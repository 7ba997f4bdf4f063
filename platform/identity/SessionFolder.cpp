#include "platform/identity/SessionFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/base/PlatformLog.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/TrustedFile.h"
#include "platform/files/UniqueFd.h"
#include "platform/stateroot/StateRoot.h"

namespace plat::sec {
namespace {

using files::UniqueFd;

// The names a removal moves a session's folder to: no session's number.
constexpr std::string_view kAsidePrefix = ".gone.";
// How long the emptying of a session's own folder may take, and of the
// leftovers of earlier removals, all of them together: a user can fill its
// folder faster than any walk empties it, and a log-off waits for neither.
constexpr int kEmptyingMs = 20000;
constexpr int kLeftoversMs = 5000;
// Leftovers retried by one removal: they may be a user's hopeless ones, and
// each try starts a process, so a log-off after many of them costs one more.
constexpr std::size_t kLeftoversPerRemoval = 1;

// Exit codes of the emptier (platform/identity/tools/EmptyFolderMain.cpp).
constexpr int kEmptierEmptied = 0;
constexpr int kEmptierStayed = 1;

std::string Emptier() { return KESTROVA_FOLDER_EMPTIER; }

// The exit status of the child, waited for at most `ms` (then it is killed).
std::optional<int> AwaitChild(pid_t pid, int ms)
{
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
    if (pidfd.Get() >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ended{pidfd.Get(), POLLIN, 0};
            const int n = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) ::syscall(SYS_pidfd_send_signal, pidfd.Get(), SIGKILL, nullptr, 0u);
            break;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

// Empties the folder `name` of `sessions` with the rights of its owner, in a
// process of the emptier's that takes them before it reads anything of the
// folder. Root's own rights only open the folder, which nobody else may move
// from where root put it. ERROR_SUCCESS once it is empty.
DWORD EmptyAsOwner(int sessions, const std::string& name, int ms)
{
    const UniqueFd folder(::openat(sessions, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.Get() < 0) return errno == ENOENT ? ERROR_SUCCESS : Win32FromErrno(errno);
    struct stat st{};
    if (::fstat(folder.Get(), &st) != 0) return Win32FromErrno(errno);
    // It starts with this process's rights: nobody else may have been able to change it.
    const std::string emptier = Emptier();
    const files::TrustedFile check = files::TrustedFile::Open(emptier);
    if (!check.Trusted()) {
        PlatformLog(PlatformLogLevel::Error, "Will not start " + emptier + ": " + Utf16ToUtf8(check.Reason()));
        return check.Error();
    }
    std::string uid = std::to_string(st.st_uid), gid = std::to_string(st.st_gid);
    char* argv[] = {const_cast<char*>(emptier.c_str()), uid.data(), gid.data(), nullptr};
    char* envp[] = {nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_adddup2(&actions, folder.Get(), 3);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addchdir_np(&actions, "/");
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    // In a session of its own: the user's walk never shares a raised share of
    // the processor with the process that started it.
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, emptier.c_str(), &actions, &attributes, argv, envp);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (err != 0) return Win32FromErrno(err);
    const std::optional<int> code = AwaitChild(pid, ms);
    if (!code) return ERROR_TIMEOUT; // stopped at its time, or ended by a signal
    if (*code == kEmptierEmptied) return ERROR_SUCCESS;
    return *code == kEmptierStayed ? ERROR_DIR_NOT_EMPTY : ERROR_ACCESS_DENIED;
}

// Empties and removes the folder `name` of `sessions`; the folder itself goes
// with this process's rights once it is empty.
DWORD RemoveFolderAt(int sessions, const std::string& name, int ms)
{
    const DWORD code = EmptyAsOwner(sessions, name, ms);
    if (code != ERROR_SUCCESS) return code;
    if (::unlinkat(sessions, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return ERROR_SUCCESS;
    return Win32FromErrno(errno);
}

// A new name aside for what session `id` leaves, none taken yet.
DWORD MoveAside(int sessions, const std::string& name, std::string_view id, std::string* aside)
{
    static std::atomic<unsigned> moves{0};
    for (int tries = 0;; ++tries) {
        *aside = std::string(kAsidePrefix) + std::string(id) + "." + std::to_string(::getpid()) + "." +
                 std::to_string(moves.fetch_add(1));
        if (::renameat2(sessions, name.c_str(), sessions, aside->c_str(), RENAME_NOREPLACE) == 0) return ERROR_SUCCESS;
        if (errno != EEXIST || tries == 100) return Win32FromErrno(errno);
    }
}

// The leftovers of earlier removals that could not finish: one at most, the
// one tried longest ago. One that stays is moved to a new name, which makes it
// the last to be tried again.
void RetryLeftAside(int sessions, const std::string& keptNow, SessionFolderRemoval* report)
{
    struct Left {
        std::string name;
        timespec changed;
    };
    std::vector<Left> left;
    {
        const int listFd = ::dup(sessions);
        if (listFd < 0) return;
        DIR* dir = ::fdopendir(listFd);
        if (dir == nullptr) {
            ::close(listFd);
            return;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view entryName = entry->d_name;
            if (entryName.starts_with(kAsidePrefix) && entryName != keptNow) left.push_back({std::string(entryName), {}});
        }
        ::closedir(dir);
    }
    for (Left& l : left) {
        struct stat st{};
        if (::fstatat(sessions, l.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) l.changed = st.st_ctim;
    }
    std::sort(left.begin(), left.end(), [](const Left& a, const Left& b) {
        return std::tie(a.changed.tv_sec, a.changed.tv_nsec, a.name) < std::tie(b.changed.tv_sec, b.changed.tv_nsec, b.name);
    });
    if (left.size() > kLeftoversPerRemoval) left.resize(kLeftoversPerRemoval);
    const auto start = std::chrono::steady_clock::now();
    for (const Left& l : left) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (spent.count() >= kLeftoversMs) break;
        if (report) ++report->leftoversTried;
        struct stat st{};
        if (::fstatat(sessions, l.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        DWORD code = ERROR_SUCCESS;
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(sessions, l.name.c_str(), 0) != 0 && errno != ENOENT) code = Win32FromErrno(errno);
        } else {
            code = RemoveFolderAt(sessions, l.name, static_cast<int>(kLeftoversMs - spent.count()));
        }
        if (code == ERROR_SUCCESS) {
            if (report) ++report->leftoversRemoved;
            continue;
        }
        const std::string_view rest = std::string_view(l.name).substr(kAsidePrefix.size());
        std::string renamed;
        MoveAside(sessions, l.name, rest.substr(0, rest.find('.')), &renamed);
    }
}

DWORD Finish(DWORD code)
{
    if (code != ERROR_SUCCESS) SetLastError(code);
    return code;
}

} // namespace

std::string SessionFolderName(DWORD sessionId) { return "sessions/" + std::to_string(sessionId); }

DWORD EnsureSessionFolder(DWORD sessionId, uid_t uid)
{
    if (!IsStateOwner()) return Finish(ERROR_ACCESS_DENIED);
    return Finish(EnsureStateFolderOwnedBy(SessionFolderName(sessionId), uid));
}

DWORD RemoveSessionFolder(DWORD sessionId) { return RemoveSessionFolderReporting(sessionId, nullptr); }

DWORD RemoveSessionFolderReporting(DWORD sessionId, SessionFolderRemoval* report)
{
    if (!IsStateOwner()) return Finish(ERROR_ACCESS_DENIED);
    if (DWORD code = EnsureStateFolder("sessions")) return Finish(code);
    const UniqueFd sessions(::open(StatePath("sessions").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sessions.Get() < 0) return Finish(Win32FromErrno(errno));
    const std::string name = std::to_string(sessionId);
    // The programs of the ending session may still write into it (their
    // windows, named objects, logs) while it goes: moved aside first, under a
    // name none of them looks for, it takes nothing new by path, and its
    // emptying ends. Its watchers see it go at the move.
    std::string aside, kept;
    DWORD code = MoveAside(sessions.Get(), name, name, &aside);
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
        code = ERROR_SUCCESS;
    } else if (code == ERROR_SUCCESS) {
        struct stat st{};
        if (::fstatat(sessions.Get(), aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
            // A link or file in the folder's place goes itself; its target stays.
            ::unlinkat(sessions.Get(), aside.c_str(), 0);
        } else if (const DWORD removed = RemoveFolderAt(sessions.Get(), aside, kEmptyingMs)) {
            // Out of the way of the sessions to come, it waits for a later removal.
            kept = aside;
            if (report) report->keptAs = "sessions/" + aside;
            PlatformLog(PlatformLogLevel::Warning,
                        "The folder of session " + name + " could not be emptied with its user's rights (error " +
                            std::to_string(removed) + "); what stayed is kept in " + StatePath("sessions/" + aside) +
                            ".");
        }
    }
    // What earlier removals left aside: one, within a bounded time.
    RetryLeftAside(sessions.Get(), kept, report);
    return Finish(code);
}

bool HasUsableSessionFolder(DWORD sessionId)
{
    struct stat st{};
    if (::lstat(StatePath(SessionFolderName(sessionId)).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return EnsureStateFolder(SessionFolderName(sessionId)) == ERROR_SUCCESS;
}

} // namespace plat::sec
