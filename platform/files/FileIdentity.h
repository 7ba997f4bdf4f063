#pragma once
// What stat says of a file that a write to it changes: its device and inode (a
// replacement by rename brings another), its size, and its modification and
// change times to the nanosecond (an edit in place moves both). The caches that
// keep what they read of a file compare it to know when to read the file again.
#include <sys/stat.h>

#include <cstdint>

namespace plat::files {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtimeSeconds = 0;
    long mtimeNanoseconds = 0;
    std::int64_t ctimeSeconds = 0;
    long ctimeNanoseconds = 0;
    bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity FileIdentityOf(const struct stat& st) noexcept
{
    return FileIdentity{st.st_dev,          st.st_ino,          st.st_size,        st.st_mtim.tv_sec,
                        st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

} // namespace plat::files
