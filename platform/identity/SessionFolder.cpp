#include "platform/identity/SessionFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/WinError.h"
#include "platform/stateroot/StateRoot.h"

namespace plat::sec {
namespace {

// Deletes what the folder open as `fd` holds, its sub-folders depth first. A
// session's user may have put anything here: links are unlinked, never followed,
// and a sub-folder is entered only through its own no-follow descriptor.
DWORD EmptyFolder(int fd, int depth)
{
    // Far deeper than anything a session makes; a deeper tree is refused, not recursed.
    constexpr int kMaxDepth = 64;
    if (depth > kMaxDepth) return ERROR_ACCESS_DENIED;
    const int listFd = ::dup(fd);
    if (listFd < 0) return Win32FromErrno(errno);
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        const DWORD code = Win32FromErrno(errno);
        ::close(listFd);
        return code;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        struct stat st{};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return Win32FromErrno(errno);
        }
        if (S_ISDIR(st.st_mode)) {
            const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) return Win32FromErrno(errno);
            const DWORD code = EmptyFolder(sub, depth + 1);
            ::close(sub);
            if (code != ERROR_SUCCESS) return code;
            if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return Win32FromErrno(errno);
        } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return Win32FromErrno(errno);
        }
    }
    return ERROR_SUCCESS;
}

// Empties and removes the folder `name` of `parent`. One that a program with
// the folder open still writes into is emptied again, a few times at most.
DWORD RemoveFolderAt(int parent, const std::string& name)
{
    const int folder = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return errno == ENOENT ? ERROR_SUCCESS : Win32FromErrno(errno);
    DWORD code = ERROR_SUCCESS;
    for (int round = 0; round < 5; ++round) {
        code = EmptyFolder(folder, 0);
        if (code == ERROR_SUCCESS) {
            if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) break;
            code = Win32FromErrno(errno);
        }
        if (code != ERROR_DIR_NOT_EMPTY) break;
    }
    ::close(folder);
    return code;
}

// The names a removal moves a session's folder to: no session's number.
constexpr std::string_view kAsidePrefix = ".gone.";

void RemoveLeftAside(int sessions)
{
    const int listFd = ::dup(sessions);
    if (listFd < 0) return;
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        ::close(listFd);
        return;
    }
    std::vector<std::string> left;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entryName = entry->d_name;
        if (entryName.starts_with(kAsidePrefix)) left.emplace_back(entryName);
    }
    ::closedir(dir);
    for (const std::string& name : left) {
        struct stat st{};
        if (::fstatat(sessions, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode))
            RemoveFolderAt(sessions, name);
        else
            ::unlinkat(sessions, name.c_str(), 0);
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

DWORD RemoveSessionFolder(DWORD sessionId)
{
    if (!IsStateOwner()) return Finish(ERROR_ACCESS_DENIED);
    if (DWORD code = EnsureStateFolder("sessions")) return Finish(code);
    const int sessions = ::open(StatePath("sessions").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sessions < 0) return Finish(Win32FromErrno(errno));
    // What an earlier removal moved aside and could not finish goes first.
    RemoveLeftAside(sessions);
    const std::string name = std::to_string(sessionId);
    DWORD code = ERROR_SUCCESS;
    struct stat st{};
    if (::fstatat(sessions, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) code = Win32FromErrno(errno);
    } else if (!S_ISDIR(st.st_mode)) {
        // A link or file in the folder's place goes itself; its target stays.
        if (::unlinkat(sessions, name.c_str(), 0) != 0) code = Win32FromErrno(errno);
    } else {
        // The programs of the ending session may still write into it (their
        // windows, named objects, logs) while it goes: moved aside first, under a
        // name none of them looks for, it takes nothing new by path, and its
        // emptying ends. Its watchers see it go at the move.
        static std::atomic<unsigned> moves{0};
        const std::string aside = std::string(kAsidePrefix) + name + "." + std::to_string(::getpid()) + "." +
                                  std::to_string(moves.fetch_add(1));
        if (::renameat(sessions, name.c_str(), sessions, aside.c_str()) != 0) {
            if (errno != ENOENT) code = Win32FromErrno(errno);
        } else {
            code = RemoveFolderAt(sessions, aside);
        }
    }
    ::close(sessions);
    return Finish(code);
}

bool HasUsableSessionFolder(DWORD sessionId)
{
    struct stat st{};
    if (::lstat(StatePath(SessionFolderName(sessionId)).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return EnsureStateFolder(SessionFolderName(sessionId)) == ERROR_SUCCESS;
}

} // namespace plat::sec
