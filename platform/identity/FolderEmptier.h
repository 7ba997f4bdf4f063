#pragma once
// Empties a folder that a user owns and may change while it is being emptied (a
// session's folder at its log-off, moved by root where nobody else can reach it
// by path). Meant to run with that user's rights: it then deletes only what the
// user could delete itself.
//
// The walk starts from the descriptor it is handed and goes down with openat from
// each folder's own descriptor, never following a symbolic link, so its cost is in
// proportion to what the folder holds whatever its depth. A folder moved out
// before the walk enters it is passed over with all it holds. A program of the
// user that is already inside (its working folder, an open descriptor) may still
// move a folder out after the walk entered it; the walk may then go on emptying it
// where it went. That is accepted: what such a program moves is the user's own,
// and it is emptied with the user's own rights.
//
// Descriptors stay open for at most kOpenLevels folders on the way down, however
// deep the folder goes. A folder whose descriptor was closed is opened again on
// the way up as ".." of the one below it, and only when it is the folder listed
// before (device and inode): when it is not, something was moved meanwhile and
// the rest of that branch is left to the next pass.
//
// What cannot be deleted (the user's rights do not reach it, or the process has
// no descriptor left) stays and is counted; the walk goes on with the
// rest. A name that went meanwhile is never counted.
#include <cstddef>
#include <functional>
#include <string>

namespace plat::sec {

// Folders below the top that keep their descriptors open during a walk.
inline constexpr std::size_t kOpenLevels = 64;

struct FolderEmptying {
    std::size_t removed = 0; // entries deleted, over every pass
    std::size_t stayed = 0;  // entries the last pass could not delete (not the folders above them)
    std::size_t opened = 0;  // folders opened, the top's listings and reopenings included
    bool empty = false;      // the top was listed empty at the end
};

// Called once a folder's names are listed and before any of them is deleted,
// with its depth below the top (0 for the top itself) and its name in the folder
// above ("" for the top): tests hold the walk there. Runs on the emptying's thread.
using AfterListing = std::function<void(std::size_t depth, const std::string& name)>;

// Empties the folder open as `top` (a descriptor of a folder; the folder itself
// stays). A program of the ending session may still write into it: each pass
// lists the top afresh, and passes follow while the top is not empty and the
// last one deleted something, a few at most. `empty` comes from a listing of the
// top after the last pass.
FolderEmptying EmptyFolderBeneath(int top, const AfterListing& afterListing = {});

} // namespace plat::sec
