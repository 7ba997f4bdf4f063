#include "platform/stateroot/StateRoot.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/base/PlatformLog.h"
#include "platform/base/WinError.h"
#include "platform/files/UniqueFd.h"

namespace plat {
namespace {

std::string WithoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    struct passwd pw{};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

// The root's parents outside the state root are only passed through by others.
constexpr mode_t kRootParentMode = 0711;

DWORD MakeRootFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), kRootParentMode) == 0) return ERROR_SUCCESS;
    int err = errno;
    if (err == ENOENT) {
        auto slash = path.find_last_of('/');
        if (slash == std::string::npos || slash == 0) return Win32FromErrno(err);
        if (DWORD parent = MakeRootFolder(path.substr(0, slash)); parent != ERROR_SUCCESS) return parent;
        if (::mkdir(path.c_str(), kRootParentMode) == 0) return ERROR_SUCCESS;
        err = errno;
    }
    if (err != EEXIST) return Win32FromErrno(err);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return Win32FromErrno(errno);
    return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_DIRECTORY;
}

// The table of README.md. "*" stands for one name; a folder below a user's row
// ("Users/<user>", "sessions/<id>") belongs to that user as well.
struct FolderRow {
    const char* path;
    mode_t mode;
    bool usersOwn;
};
constexpr FolderRow kFolders[] = {
    {"", 0711, false},
    {"registry", 0755, false},
    {"Users", 0711, false},
    {"Users/*", 0700, true},
    {"sessions", 0755, false},
    {"sessions/launched", 0755, false},
    {"sessions/.gone", 0700, false},
    {"sessions/*", 0700, true},
    {"run", 0711, false},
    {"power", 0755, false},
    {"International", 0755, false},
    {"Data", 0711, false},
    {"Data/Config", 0711, false},
    {"Data/Config/Scripts", 0755, false},
    {"Logs", 0700, false},
    {"Tasks", 0700, false},
    {"WMI", 0700, false},
    {"windows", 0700, false},
    {"com", 0755, false},
};
constexpr mode_t kUnlistedMode = 0700;

std::vector<std::string_view> Split(std::string_view path)
{
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const auto slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty()) parts.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

const FolderRow* RowOf(const std::vector<std::string_view>& parts)
{
    for (const FolderRow& row : kFolders) {
        const auto pattern = Split(row.path);
        if (pattern.size() != parts.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < parts.size() && same; ++i) same = pattern[i] == "*" || pattern[i] == parts[i];
        if (same) return &row;
    }
    return nullptr;
}

bool UidOfName(const std::string& name, uid_t* uid)
{
    struct passwd pw{};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwnam_r(name.c_str(), &pw, buffer, sizeof buffer, &found) == 0 && found) {
        *uid = found->pw_uid;
        return true;
    }
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) return false;
    *uid = static_cast<uid_t>(std::stoul(name));
    return true;
}

// The group a user's own folder gets: the account's primary group, or the
// overflow group for a uid without an account. Never the maker's: root's
// group would reach into the folder of whoever got it.
gid_t GroupOfUser(uid_t uid)
{
    constexpr gid_t kOverflowGroup = 65534;
    struct passwd pw{};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found) return found->pw_gid;
    return kOverflowGroup;
}

using files::UniqueFd;

// A folder others may only pass through (0711) opens for them as a path alone,
// enough to look at it and walk on; its owner opens it for reading, to set modes.
int OpenFolder(int at, const char* name, int flags)
{
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
    if (fd >= 0 || errno != EACCES) return fd;
    return ::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
}

DWORD OpenError(int err) { return err == ELOOP || err == ENOTDIR ? ERROR_DIRECTORY : Win32FromErrno(err); }

std::string DescribeUid(uid_t uid)
{
    const std::string name = StateUserName(uid);
    std::string text = "uid " + std::to_string(uid);
    return name == std::to_string(uid) ? text : text + " (" + name + ")";
}

std::string ModeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A refusal is the caller's answer; the line, once per folder and process, is the
// administrator's, who must repair what the program never will.
DWORD Refuse(const std::string& path, DWORD code, const std::string& reason)
{
    static std::mutex mutex;
    static std::set<std::string> logged;
    {
        std::lock_guard lock(mutex);
        if (!logged.insert(path).second) return code;
    }
    PlatformLog(PlatformLogLevel::Warning, "Refused the state folder " + path + ": " + reason);
    return code;
}

// Refuses a folder that could not be opened as one; other failures pass as they are.
DWORD OpenRefusal(const std::string& path, int err)
{
    const DWORD code = OpenError(err);
    if (code != ERROR_DIRECTORY) return code;
    return Refuse(path, code, "a link or file in a folder's place");
}

// The walk from the root down to `relative`. `lastOwner` (>= 0) is the owner the
// last folder must have, made for it by the machine's owner.
DWORD Ensure(std::string_view relative, long long lastOwner)
{
    const auto parts = Split(relative);
    for (std::string_view part : parts)
        if (part == "." || part == "..") return ERROR_INVALID_PARAMETER;
    const std::string root = StateRoot();
    // The root itself is wherever it was pointed, a link included.
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0) {
        if (errno != ENOENT) return Win32FromErrno(errno);
        if (DWORD code = MakeRootFolder(root); code != ERROR_SUCCESS)
            return code == ERROR_DIRECTORY ? Refuse(root, code, "not a folder") : code;
    }
    UniqueFd dir(OpenFolder(AT_FDCWD, root.c_str(), 0));
    if (dir.Get() < 0) return OpenRefusal(root, errno);
    if (::fstat(dir.Get(), &st) != 0) return Win32FromErrno(errno);
    const uid_t me = ::geteuid();
    const uid_t machineOwner = st.st_uid;
    const bool owner = me == machineOwner;
    auto settle = [me](const std::string& path, int fd, const struct stat& found, uid_t expected,
                       mode_t mode) -> DWORD {
        if (found.st_uid != expected)
            return Refuse(path, ERROR_ACCESS_DENIED,
                          "owned by " + DescribeUid(found.st_uid) + ", not " + DescribeUid(expected));
        if (me == expected) {
            if ((found.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return Win32FromErrno(errno);
            return ERROR_SUCCESS;
        }
        // What its owner did not make is checked, never repaired: others could
        // replace what it holds.
        if ((found.st_mode & 022) != 0)
            return Refuse(path, ERROR_ACCESS_DENIED, "mode " + ModeText(found.st_mode) + " lets others write");
        // Another user's own folder (0700) is no folder for the caller to use.
        const bool passable = me == 0 || (found.st_mode & S_IXOTH) != 0 ||
                              (found.st_gid == ::getegid() && (found.st_mode & S_IXGRP) != 0);
        if (!passable)
            return Refuse(path, ERROR_ACCESS_DENIED,
                          "the own folder of " + DescribeUid(found.st_uid) + " (mode " + ModeText(found.st_mode) +
                              ")");
        return ERROR_SUCCESS;
    };
    if (DWORD code = settle(root, dir.Get(), st, machineOwner, StateFolderMode("")); code != ERROR_SUCCESS)
        return code;

    uid_t expected = machineOwner;
    std::vector<std::string_view> prefix;
    std::string path = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        prefix.push_back(parts[i]);
        const FolderRow* row = RowOf(prefix);
        const mode_t mode = row ? row->mode : kUnlistedMode;
        const bool last = i + 1 == parts.size();
        const std::string name(parts[i]);
        path += '/';
        path += name;
        bool ownerUnknown = false;
        if (last && lastOwner >= 0) {
            if (!owner)
                return Refuse(path, ERROR_ACCESS_DENIED,
                              "only its machine's owner, " + DescribeUid(machineOwner) + ", makes it for a user");
            expected = static_cast<uid_t>(lastOwner);
        } else if (row && row->usersOwn) {
            // A user's folder below "Users/" is the named account's; a session's
            // folder is whoever's it was made for.
            if (prefix.front() == "Users") {
                if (!UidOfName(name, &expected)) return Refuse(path, ERROR_ACCESS_DENIED, "no account of that name");
            } else {
                ownerUnknown = true;
            }
        }
        UniqueFd next(OpenFolder(dir.Get(), name.c_str(), O_NOFOLLOW));
        if (next.Get() < 0 && errno == ENOENT) {
            // The machine's owner makes a user's folder and hands it over; a user
            // makes what lies below its own.
            const bool handOver = owner && expected != me && !ownerUnknown && row && row->usersOwn;
            if (ownerUnknown || (expected != me && !handOver))
                return Refuse(path, ERROR_ACCESS_DENIED,
                              ownerUnknown ? std::string("missing; made only for its session's user")
                                           : "missing; only " + DescribeUid(expected) + " makes it");
            if (::mkdirat(dir.Get(), name.c_str(), 0700) != 0 && errno != EEXIST) return Win32FromErrno(errno);
            next.Reset(OpenFolder(dir.Get(), name.c_str(), O_NOFOLLOW));
            if (next.Get() < 0) return OpenRefusal(path, errno);
            if (handOver) {
                if (::fchown(next.Get(), expected, GroupOfUser(expected)) != 0) return Win32FromErrno(errno);
            }
        }
        if (next.Get() < 0) return OpenRefusal(path, errno);
        if (::fstat(next.Get(), &st) != 0) return Win32FromErrno(errno);
        if (ownerUnknown) expected = st.st_uid;
        if (DWORD code = settle(path, next.Get(), st, expected, mode); code != ERROR_SUCCESS) return code;
        dir.Reset(next.Release());
    }
    return ERROR_SUCCESS;
}

} // namespace

std::string StateRoot()
{
    if (const char* root = std::getenv("KESTROVA_ROOT"); root && *root) return WithoutTrailingSlash(root);
    if (::geteuid() == 0) return "/var/lib/kestrova";
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return WithoutTrailingSlash(state) + "/kestrova";
    std::string home = HomeFolder();
    // Never a shared folder such as /tmp: others could plant a hive there.
    if (home.empty()) return "/var/lib/kestrova";
    return WithoutTrailingSlash(home) + "/.local/state/kestrova";
}

std::string StatePath(std::string_view relative)
{
    std::string path = StateRoot();
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    if (!relative.empty()) {
        path.push_back('/');
        path.append(relative);
    }
    return path;
}

mode_t StateFolderMode(std::string_view relative)
{
    const FolderRow* row = RowOf(Split(relative));
    return row ? row->mode : kUnlistedMode;
}

bool IsStateOwner()
{
    struct stat st{};
    if (::stat(StateRoot().c_str(), &st) != 0) return errno == ENOENT;
    return st.st_uid == ::geteuid();
}

std::string StateUserName(uid_t uid)
{
    struct passwd pw{};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_name) {
        const std::string_view name = found->pw_name;
        if (!name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..")
            return std::string(name);
    }
    return std::to_string(uid);
}

DWORD EnsureStateFolder(std::string_view relative)
{
    const DWORD code = Ensure(relative, -1);
    if (code != ERROR_SUCCESS) SetLastError(code);
    return code;
}

DWORD EnsureStateFolderOwnedBy(std::string_view relative, uid_t owner)
{
    const DWORD code = Ensure(relative, static_cast<long long>(owner));
    if (code != ERROR_SUCCESS) SetLastError(code);
    return code;
}

} // namespace plat
