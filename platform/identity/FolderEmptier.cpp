#include "platform/identity/FolderEmptier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/UniqueFd.h"

namespace plat::sec {
namespace {

using plat::files::UniqueFd;
using Path = std::vector<std::string>;

// The folder at `path` below `top`, each component opened from the one before
// and none a link; an invalid descriptor when any of it is gone, moved or
// replaced by something that is no folder.
UniqueFd OpenBeneath(int top, const Path& path)
{
    UniqueFd fd(::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const std::string& name : path) {
        if (fd.Get() < 0) break;
        fd = UniqueFd(::openat(fd.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return fd;
}

// The names the folder holds (none when it cannot be read).
std::vector<std::string> Names(int folder)
{
    std::vector<std::string> names;
    const int listFd = ::dup(folder);
    if (listFd < 0) return names;
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        ::close(listFd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    return names;
}

std::string Joined(const Path& path)
{
    std::string joined;
    for (const std::string& name : path) joined += (joined.empty() ? "" : "/") + name;
    return joined;
}

struct Level {
    Path path;
    std::vector<std::string> names;
    std::size_t next = 0;
    std::size_t stayedBefore = 0; // the count when the folder was entered
};

// One pass over the tree, depth first, without recursion (the user may nest
// folders as deep as it likes).
void EmptyOnce(int top, const AfterListing& afterListing, FolderEmptying& result)
{
    std::vector<Level> levels;
    levels.push_back(Level{{}, Names(top), 0, result.stayed});
    if (afterListing) afterListing({});
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            // The folder's names are done: it goes too, unless it is the top.
            Level done = std::move(levels.back());
            levels.pop_back();
            if (done.path.empty()) continue;
            const std::string name = done.path.back();
            done.path.pop_back();
            const UniqueFd parent = OpenBeneath(top, done.path);
            if (parent.Get() < 0) continue;
            // Something that is no folder may have taken its name meanwhile: it goes too.
            if (::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) == 0 ||
                (errno == ENOTDIR && ::unlinkat(parent.Get(), name.c_str(), 0) == 0)) {
                ++result.removed;
            } else if (errno != ENOENT && result.stayed == done.stayedBefore) {
                // Nothing inside stayed, yet it does: count it (once per chain of folders).
                ++result.stayed;
            }
            continue;
        }
        const std::string name = level.names[level.next++];
        const UniqueFd parent = OpenBeneath(top, level.path);
        if (parent.Get() < 0) {
            // Moved away or gone meanwhile: what it holds is not this walk's.
            level.next = level.names.size();
            continue;
        }
        struct stat st{};
        if (::fstatat(parent.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) ++result.stayed;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(parent.Get(), name.c_str(), 0) == 0)
                ++result.removed;
            else if (errno != ENOENT)
                ++result.stayed;
            continue;
        }
        // An empty folder goes at once; another is entered.
        if (::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) == 0) {
            ++result.removed;
            continue;
        }
        if (errno == ENOENT) continue;
        const UniqueFd sub(::openat(parent.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.Get() < 0) {
            if (errno != ENOENT) ++result.stayed;
            continue;
        }
        Path path = level.path;
        path.push_back(name);
        std::vector<std::string> names = Names(sub.Get());
        const std::string joined = afterListing ? Joined(path) : std::string();
        levels.push_back(Level{std::move(path), std::move(names), 0, result.stayed});
        if (afterListing) afterListing(joined);
    }
}

} // namespace

FolderEmptying EmptyFolderBeneath(int top, const AfterListing& afterListing)
{
    FolderEmptying result;
    // A writer that found the folder by name just before it was moved aside may
    // still add a name or two: taken by a further pass, a few at most.
    constexpr int kPasses = 5;
    for (int pass = 0; pass < kPasses; ++pass) {
        const std::size_t stayedBefore = result.stayed;
        EmptyOnce(top, afterListing, result);
        if (result.stayed != stayedBefore || Names(top).empty()) break;
    }
    return result;
}

} // namespace plat::sec
