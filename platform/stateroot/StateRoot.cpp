#include "platform/stateroot/StateRoot.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/WinError.h"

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

DWORD MakeFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) == 0) return ERROR_SUCCESS;
    int err = errno;
    if (err == ENOENT) {
        auto slash = path.find_last_of('/');
        if (slash == std::string::npos || slash == 0) return Win32FromErrno(err);
        if (DWORD parent = MakeFolder(path.substr(0, slash)); parent != ERROR_SUCCESS) return parent;
        if (::mkdir(path.c_str(), 0700) == 0) return ERROR_SUCCESS;
        err = errno;
    }
    if (err != EEXIST) return Win32FromErrno(err);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return Win32FromErrno(errno);
    return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_DIRECTORY;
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

DWORD EnsureStateFolder(std::string_view relative)
{
    const std::string path = WithoutTrailingSlash(StatePath(relative));
    DWORD code = MakeFolder(path);
    if (code == ERROR_SUCCESS) {
        // The mode goes to the folder that was opened, never through a link put
        // in a state folder's place; the root itself is wherever it was pointed.
        const bool isRoot = relative.find_first_not_of('/') == std::string_view::npos;
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isRoot ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            code = errno == ELOOP || errno == ENOTDIR ? ERROR_DIRECTORY : Win32FromErrno(errno);
        } else {
            if (::fchmod(fd, 0700) != 0) code = Win32FromErrno(errno);
            ::close(fd);
        }
    }
    if (code != ERROR_SUCCESS) SetLastError(code);
    return code;
}

} // namespace plat
