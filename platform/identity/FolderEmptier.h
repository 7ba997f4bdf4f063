#pragma once
// Empties a folder that a user owns and may change while it is being emptied (a
// session's folder at its log-off). Meant to run with that user's rights: it can
// then delete only what the user could delete itself, and whatever the user does
// meanwhile it acts on nothing the user could not reach.
//
// Each entry is reached anew from the top folder, one component at a time and no
// symbolic link followed, just before it is deleted: a sub-folder moved out of
// the tree meanwhile is passed over with all it holds, never emptied where it
// went. What cannot be deleted (the user's rights do not reach it) stays and is
// counted; the walk goes on with the rest.
#include <cstddef>
#include <functional>
#include <string>

namespace plat::sec {

struct FolderEmptying {
    std::size_t removed = 0; // entries deleted
    std::size_t stayed = 0;  // entries that could not be deleted (nor folders above them)
};

// Called with a folder's path below the top ("" for the top itself, "a/b") once
// its names are listed and before any of them is deleted: tests hold the walk
// there. Runs on the emptying's thread.
using AfterListing = std::function<void(const std::string& folder)>;

// Empties the folder open as `top` (a descriptor of a folder; the folder itself
// stays). A program of the ending session may still write into it: names found
// at the top after a pass that deleted all it found are taken in another pass, a
// few at most.
FolderEmptying EmptyFolderBeneath(int top, const AfterListing& afterListing = {});

} // namespace plat::sec
