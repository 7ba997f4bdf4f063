#pragma once
// A session's own folder, "sessions/<id>/" below the state root (see the table in
// platform/stateroot/README.md): owned by the session's user (0700), it holds the
// session's "Local\" named objects, its window table and its hook files. Only the
// machine's owner makes and removes one; what the session's user puts there is
// never trusted by the service.
#include <sys/types.h>

#include <string>

#include "platform/base/WinTypes.h"

namespace plat::sec {

// "sessions/<id>" (decimal), relative to the state root.
std::string SessionFolderName(DWORD sessionId);

// Makes the folder for the user `uid`, or accepts one it already owns. A folder
// of another user gives ERROR_ACCESS_DENIED (remove it first), as does a caller
// that is not the machine's owner.
DWORD EnsureSessionFolder(DWORD sessionId, uid_t uid);

// Removes the folder with everything in it, through descriptors: a link inside is
// removed itself, never followed. ERROR_SUCCESS when there is no folder;
// ERROR_ACCESS_DENIED for a caller that is not the machine's owner.
DWORD RemoveSessionFolder(DWORD sessionId);

// Whether the session has a folder this process may use: its own, or any for the
// machine's owner. Whoever cannot use it places its session's objects elsewhere.
bool HasUsableSessionFolder(DWORD sessionId);

} // namespace plat::sec
