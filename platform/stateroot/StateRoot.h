#pragma once
// The state root: the folder that holds all simulated machine state. See README.md,
// whose table gives every folder's owner and mode.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/base/WinTypes.h"

namespace plat {

// The state root as a UTF-8 path without a trailing '/', resolved at each call.
std::string StateRoot();

// The root joined with a relative path ("registry/registry.db").
std::string StatePath(std::string_view relative);

// The mode the table gives a folder below the root ("" is the root itself); 0700
// for a folder the table does not list.
mode_t StateFolderMode(std::string_view relative);

// Whether the caller is the machine's owner: the owner of the state root (root on
// a real machine, the developer on a demo root), or anybody while there is no root yet.
bool IsStateOwner();

// The name of a user's folder below "Users/": the account's name, or its number
// when the password database has no (usable) name for it.
std::string StateUserName(uid_t uid);

// The machine's owner creates StatePath(relative) and every missing parent with
// the table's modes, through descriptors (no link followed), and sets the mode of
// each folder of the path it owns. Anybody else only checks. Either way a folder
// of another owner than the table's, or (not the caller's) writable by others,
// gives ERROR_ACCESS_DENIED, as does a missing folder the caller may not make; a
// link or file in a folder's place gives ERROR_DIRECTORY. A user makes folders
// below its own "Users/<user>/". Returns ERROR_SUCCESS or the Win32 code (also
// left as the thread's last error).
DWORD EnsureStateFolder(std::string_view relative);

// For the machine's owner: as EnsureStateFolder, but the last folder ("Users/<user>",
// "sessions/<id>") belongs to `owner` (mode 0700): made for it, or an existing one
// of that owner accepted; one of another owner gives ERROR_ACCESS_DENIED.
DWORD EnsureStateFolderOwnedBy(std::string_view relative, uid_t owner);

} // namespace plat
