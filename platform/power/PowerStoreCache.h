#pragma once
// Internal to the power-scheme store: the store file parsed once and kept while
// the file stays as it was, so a read of a value costs one lstat, not a parse.
//
// Any process may change the file (kplat, a session's program, a hand edit), so
// each load compares what lstat says of the file (device, inode, size, mtime and
// ctime to the nanosecond) with what it said when the kept copy was checked
// against the file's bytes. A write is seen at the next load, with no timer: a
// replacement by rename brings another inode or ctime, an edit in place another
// mtime and ctime. Only a write within the same tick of the file system's clock
// as the check could leave all of them as they were; so a file changed less
// than kUnsettled before the check is read again at each load (its bytes compared
// with the kept text, parsed only when they differ) until a check finds it
// older. The clock is the process-wide one (platform/base/Clock.h).
//
// Not thread-safe: the store's callers hold its lock.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/WinTypes.h"
#include "platform/files/FileIdentity.h"
#include "platform/power/PowerStoreData.h"

namespace plat::power {

class StoreCache {
public:
    // Longer than the coarsest timestamps a state root's file system keeps (one
    // second on ext4 with small inodes, two on FAT).
    static constexpr std::uint64_t kUnsettled = 2 * 10000000ull;

    // Brings the kept copy to the store as the file at `path` holds it now, or
    // the seed when there is no file: ERROR_SUCCESS, with Data() and Text() (the
    // file's bytes, empty when there is no file) that copy until the next call;
    // else the Win32 code of the checked read (platform/power/StateFile.h) or
    // ERROR_INVALID_DATA.
    DWORD Load(const std::string& path);
    const StoreData& Data() const noexcept { return m_data; }
    const std::optional<std::string>& Text() const noexcept { return m_text; }

    // The file at `path` was just replaced by `text`, the serialisation of `data`:
    // kept, to be checked against the file at the next load (read, not parsed).
    void Stored(const std::string& path, StoreData data, std::string text);

    // How many times the file was read and parsed, for tests.
    std::uint64_t Reads() const noexcept { return m_reads; }
    std::uint64_t Parses() const noexcept { return m_parses; }

private:
    // Whether the file's last change lies kUnsettled or more before `now`.
    static bool Settled(const struct stat& st, FILETIME now) noexcept;

    void Keep(const std::string& path, StoreData data, std::optional<std::string> text);

    bool m_valid = false;
    std::string m_path;
    StoreData m_data;
    std::optional<std::string> m_text; // nothing for the seed of an absent file
    // What lstat said of the file when its bytes were last found to be m_text;
    // nothing until then, or while the file changed too recently to trust it.
    std::optional<files::FileIdentity> m_checked;
    std::uint64_t m_reads = 0;
    std::uint64_t m_parses = 0;
};

} // namespace plat::power
