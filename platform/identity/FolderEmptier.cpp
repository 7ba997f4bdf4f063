#include "platform/identity/FolderEmptier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/UniqueFd.h"

namespace plat::sec {
namespace {

using plat::files::UniqueFd;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A writer that found the folder by name just before it was moved aside may
// still add a name or two: taken by a further pass, a few at most.
constexpr int kPasses = 5;

// A folder's names as listed: for each, the type the listing gave (a hint only:
// something else may take the name meanwhile), the name and its NUL, one after
// another. No allocation of its own per name: a folder may hold millions.
using Listing = std::vector<char>;

bool IsDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reads the listing of the folder open as `fd` from the descriptor's position,
// one batch of entries at a time, and hands each name but "." and ".." to
// `take(type, name)`, which returns false to stop. False when the folder cannot
// be read; one deleted meanwhile holds nothing.
template <typename Take>
bool ReadNames(int fd, Take&& take)
{
    alignas(dirent64) char batch[32768];
    for (;;) {
        const ssize_t n = ::getdents64(fd, batch, sizeof batch);
        if (n == 0) return true;
        if (n < 0) return errno == ENOENT;
        for (ssize_t at = 0; at < n;) {
            unsigned short length = 0;
            unsigned char type = DT_UNKNOWN;
            std::memcpy(&length, batch + at + offsetof(dirent64, d_reclen), sizeof length);
            std::memcpy(&type, batch + at + offsetof(dirent64, d_type), sizeof type);
            const char* name = batch + at + offsetof(dirent64, d_name);
            at += length;
            if (!IsDotOrDotDot(name) && !take(type, name)) return true;
        }
    }
}

bool List(int fd, Listing& names)
{
    return ReadNames(fd, [&](unsigned char type, const char* name) {
        names.push_back(static_cast<char>(type));
        names.insert(names.end(), name, name + std::strlen(name) + 1);
        return true;
    });
}

// A fresh open file description of the top for each listing: one shared with
// the descriptor handed in (or an earlier listing) would start where that one
// stopped, at the end, and see nothing.
UniqueFd OpenTop(int top, FolderEmptying& result)
{
    UniqueFd fd(::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() >= 0) ++result.opened;
    return fd;
}

// Whether the top holds no name (false when it cannot be listed).
bool TopIsEmpty(int top, FolderEmptying& result)
{
    const UniqueFd fd = OpenTop(top, result);
    if (fd.Get() < 0) return false;
    bool found = false;
    const bool read = ReadNames(fd.Get(), [&](unsigned char, const char*) {
        found = true;
        return false;
    });
    return read && !found;
}

struct Level {
    UniqueFd fd; // closed while the walk is more than kOpenLevels folders below it
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name; // in the folder above
    Listing names;
    std::size_t next = 0;         // where the walk is in the names
    std::size_t stayedBefore = 0; // the count when the folder was entered
};

// One pass over the tree, depth first, from the top's fresh listing. A stack of
// folders, never recursion: the user may nest folders as deep as it likes.
class Pass {
public:
    Pass(int top, const AfterListing& afterListing, FolderEmptying& result)
        : m_top(top), m_afterListing(afterListing), m_result(result)
    {
    }

    void Run()
    {
        Level top;
        top.fd = OpenTop(m_top, m_result);
        if (top.fd.Get() < 0 || !List(top.fd.Get(), top.names)) {
            ++m_result.stayed;
            return;
        }
        m_levels.push_back(std::move(top));
        if (m_afterListing) m_afterListing(0, std::string());
        while (!m_levels.empty()) {
            const Level& deepest = m_levels.back();
            if (deepest.next == deepest.names.size())
                Leave();
            else
                TakeNext();
        }
    }

private:
    // What went meanwhile is nobody's failure; anything else stays.
    void Failed(int error)
    {
        if (error != ENOENT) ++m_result.stayed;
    }

    // Deletes the deepest folder's next name, or enters it when it is a folder
    // that is not empty.
    void TakeNext()
    {
        Level& level = m_levels.back();
        const auto type = static_cast<unsigned char>(level.names[level.next]);
        const char* name = &level.names[level.next + 1];
        level.next += 2 + std::strlen(name);
        const int parent = level.fd.Get();
        if (type != DT_DIR) {
            if (::unlinkat(parent, name, 0) == 0) {
                ++m_result.removed;
                return;
            }
            if (errno != EISDIR) return Failed(errno);
        }
        UniqueFd sub(::openat(parent, name, kFolderFlags));
        if (sub.Get() >= 0) return Enter(std::move(sub), name);
        const int error = errno;
        if (error == ENOENT) return;
        // Something that is no folder took the name meanwhile: it goes as it is.
        const int asFile = error == ENOTDIR || error == ELOOP ? 0 : AT_REMOVEDIR;
        // A folder that cannot be opened (not readable, no descriptor left) still
        // goes when it is empty.
        if (::unlinkat(parent, name, asFile) == 0)
            ++m_result.removed;
        else
            Failed(errno);
    }

    void Enter(UniqueFd fd, const char* name)
    {
        ++m_result.opened;
        Level level;
        struct stat st{};
        if (::fstat(fd.Get(), &st) != 0 || !List(fd.Get(), level.names)) {
            ++m_result.stayed;
            return;
        }
        level.fd = std::move(fd);
        level.dev = st.st_dev;
        level.ino = st.st_ino;
        level.name = name;
        level.stayedBefore = m_result.stayed;
        m_levels.push_back(std::move(level));
        const std::size_t depth = m_levels.size() - 1;
        if (depth - m_firstOpen + 1 > kOpenLevels) m_levels[m_firstOpen++].fd.Reset();
        if (m_afterListing) m_afterListing(depth, m_levels.back().name);
    }

    // The deepest folder's names are done: it goes too, unless it is the top.
    void Leave()
    {
        Level done = std::move(m_levels.back());
        m_levels.pop_back();
        if (m_levels.empty()) return;
        Level& parent = m_levels.back();
        if (parent.fd.Get() < 0 && !Reopen(done, parent)) {
            // Every folder between the top and this one has its descriptor
            // closed: the branch is left to the next pass, which sees where
            // things are now.
            m_levels.resize(1);
            m_firstOpen = 1;
            return;
        }
        done.fd.Reset();
        const char* name = done.name.c_str();
        // Something that is no folder may have taken its name meanwhile: it goes too.
        if (::unlinkat(parent.fd.Get(), name, AT_REMOVEDIR) == 0 ||
            (errno == ENOTDIR && ::unlinkat(parent.fd.Get(), name, 0) == 0)) {
            ++m_result.removed;
            return;
        }
        // Nothing inside stayed, yet it does: counted once for a chain of folders.
        if (m_result.stayed == done.stayedBefore) Failed(errno);
    }

    // Opens `parent` again, as ".." of the folder that was below it, when that
    // is still the folder it was.
    bool Reopen(const Level& below, Level& parent)
    {
        UniqueFd up(::openat(below.fd.Get(), "..", kFolderFlags));
        if (up.Get() < 0) {
            Failed(errno);
            return false;
        }
        ++m_result.opened;
        struct stat st{};
        if (::fstat(up.Get(), &st) != 0) {
            Failed(errno);
            return false;
        }
        // Moved meanwhile: the folder above is no longer the one listed.
        if (st.st_dev != parent.dev || st.st_ino != parent.ino) return false;
        parent.fd = std::move(up);
        m_firstOpen = m_levels.size() - 1;
        return true;
    }

    const int m_top;
    const AfterListing& m_afterListing;
    FolderEmptying& m_result;
    std::vector<Level> m_levels;
    // The shallowest folder below the top whose descriptor is open: those from
    // there to the deepest are, those above it are not (the top's always is).
    std::size_t m_firstOpen = 1;
};

} // namespace

FolderEmptying EmptyFolderBeneath(int top, const AfterListing& afterListing)
{
    FolderEmptying result;
    for (int pass = 0; pass < kPasses; ++pass) {
        const std::size_t removedBefore = result.removed;
        result.stayed = 0;
        Pass(top, afterListing, result).Run();
        result.empty = TopIsEmpty(top, result);
        if (result.empty || result.removed == removedBefore) break;
    }
    return result;
}

} // namespace plat::sec
