#pragma once
// Internal to platform/identity: reading the small text files it takes its facts
// from (/proc, systemd-logind's records, the simulated console under the state
// root). A file is read only when it is a regular file reached without following
// a symbolic link at its last step, and only up to a size cap.
#include <string>

#include "platform/base/WinTypes.h"

namespace plat::sec::detail {

// Far above any file this facility reads (a process's status is a few KB).
inline constexpr std::size_t kMaxSmallFileBytes = 64 * 1024;

// ERROR_SUCCESS with the whole content; ERROR_FILE_NOT_FOUND when there is no
// file; ERROR_INVALID_DATA for something that is not a regular file or is larger
// than the cap; the Win32 code of another failure.
DWORD ReadSmallFile(const std::string& path, std::string* content);

// The same, for a file of a process the kernel writes whole at each read from
// its start (/proc/<pid>/stat and status): a read that comes back short is its
// end, so none is made after it.
DWORD ReadProcessFile(const std::string& path, std::string* content);

} // namespace plat::sec::detail
