#pragma once
// A session's own folder, "sessions/<id>/" below the state root (see the table in
// platform/stateroot/README.md): owned by the session's user (0700), it holds the
// session's "Local\" named objects, its window table and its hook files. Only the
// machine's owner makes and removes one; what the session's user puts there is
// never trusted by the service.
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/base/WinTypes.h"

namespace plat::sec {

// "sessions/<id>" (decimal), relative to the state root.
std::string SessionFolderName(DWORD sessionId);

// Makes the folder for the user `uid`, or accepts one it already owns. A folder
// of another user gives ERROR_ACCESS_DENIED (remove it first), as does a caller
// that is not the machine's owner.
DWORD EnsureSessionFolder(DWORD sessionId, uid_t uid);

// Removes the folder with everything in it. It is moved aside first (to
// "sessions/.gone.<id>.<pid>.<n>"), so the session's folder is gone from its
// place at once; then a process with the rights of the folder's owner empties it
// (platform/identity/tools/EmptyFolderMain.cpp), never following a link and
// passing over what the user moves out meanwhile, within a bounded time; this
// process only removes the emptied folder. What the user's rights could not
// delete (another's files it moved in), or what the time did not reach, stays
// aside, logged, and a later removal tries it again: each removal retries a few
// such leftovers within a bounded time, those tried longest ago first.
// ERROR_SUCCESS when the session's folder is out of its place (removed or kept
// aside) or there was none; ERROR_ACCESS_DENIED for a caller that is not the
// machine's owner; another error when the folder could not be moved.
DWORD RemoveSessionFolder(DWORD sessionId);

// What one removal did, for tests.
struct SessionFolderRemoval {
    std::string keptAs;             // where the session's folder stays ("" when it went)
    std::size_t leftoversTried = 0; // earlier removals' leftovers it tried
    std::size_t leftoversRemoved = 0;
};
DWORD RemoveSessionFolderReporting(DWORD sessionId, SessionFolderRemoval* report);

// Whether the session has a folder this process may use: its own, or any for the
// machine's owner. Whoever cannot use it places its session's objects elsewhere.
bool HasUsableSessionFolder(DWORD sessionId);

} // namespace plat::sec
