#pragma once
// The state root: the folder that holds all simulated machine state. See README.md.
#include <string>
#include <string_view>

#include "platform/base/WinTypes.h"

namespace plat {

// The state root as a UTF-8 path without a trailing '/', resolved at each call.
std::string StateRoot();

// The root joined with a relative path ("registry/registry.db").
std::string StatePath(std::string_view relative);

// Creates StatePath(relative) and every missing parent with mode 0700 and sets the
// last folder's mode to 0700 when it already existed. Returns ERROR_SUCCESS or the
// Win32 code of the failure (also left as the thread's last error).
DWORD EnsureStateFolder(std::string_view relative);

} // namespace plat
