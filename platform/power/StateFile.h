#pragma once
// Internal to platform/power: the files it keeps under the state root are replaced
// whole (a temporary file in the same folder, flushed and renamed, so a reader sees
// the old or the new content, never a mix) and changed under an exclusive lock
// file, so two processes never lose each other's changes. Every one of them is
// opened through the checked open (platform/files/CheckedFile.h): a symbolic link,
// a FIFO, a device or a folder in a file's place is refused (ERROR_ACCESS_DENIED),
// never followed or waited on, and a file over its cap is refused
// (ERROR_FILE_TOO_LARGE) before a byte of it is read.
#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/base/WinTypes.h"

namespace plat::power {

// For files whose content is never read back whole (the lock files, an appended
// journal): no cap on the size they have.
inline constexpr std::uint64_t kUncapped = std::numeric_limits<std::uint64_t>::max();

// ERROR_SUCCESS with the content, ERROR_FILE_NOT_FOUND when there is no file, or
// the Win32 code of another failure (ERROR_FILE_TOO_LARGE past maxSize).
DWORD ReadStateFile(const std::string& path, std::uint64_t maxSize, std::string* content);

// Replaces the file (of the given mode) with the content; content longer than
// maxSize is refused with ERROR_FILE_TOO_LARGE, since it could never be read back.
// ERROR_SUCCESS or a Win32 code; on failure the old file is left as it was.
// Files that session programs read (schemes, status) are 0644, see
// platform/stateroot/README.md; the rest owner-only.
DWORD WriteStateFile(const std::string& path, const std::string& content, std::uint64_t maxSize,
                     mode_t mode = 0600);

// Appends one record with a single write (mode 0600) and flushes it.
DWORD AppendStateFile(const std::string& path, const std::string& record);

// An exclusive flock on a lock file for the life of the object.
class StateFileLock {
public:
    explicit StateFileLock(const std::string& lockPath);
    ~StateFileLock();
    StateFileLock(const StateFileLock&) = delete;
    StateFileLock& operator=(const StateFileLock&) = delete;

    // ERROR_SUCCESS when the lock is held.
    DWORD Error() const noexcept { return m_error; }

private:
    int m_fd = -1;
    DWORD m_error = 0;
};

} // namespace plat::power
