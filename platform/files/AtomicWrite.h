#pragma once
// Replaces a file's content all at once: the bytes go to a temporary file created
// exclusively (through the checked open, so nothing already there is opened) in
// the target's folder with the final mode, are flushed to disk and renamed over
// the target, and the folder is flushed so the rename lasts. A reader or a crash
// sees the old content or the new one, never a mixture or a truncated file.
// Whatever stands in the target's place is replaced by the rename: a caller that
// must not replace a link or a device checks the target first
// (CheckPlainFileOrAbsent).
// Temporary files of writers that were killed before their rename
// ("<name>.tmp-<pid>-<n>" of a process no longer running) are removed from the
// folder at each write, through the folder's descriptor; only regular files of
// that form go, and a folder that is itself a symbolic link is left alone.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/base/WinError.h"

namespace plat::files {

// ERROR_SUCCESS, or the Win32 code of the failure with the target unchanged and
// no temporary file left behind; `failedStep` (when given) then names the step:
// "create", "write", "fsync", "close" or "rename".
DWORD WriteAtomically(const std::string& path, std::string_view bytes, mode_t mode = 0600,
                      const char** failedStep = nullptr);

} // namespace plat::files
