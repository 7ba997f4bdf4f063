#pragma once
// Where a process's files live, from the process's own view of the mounts
// (/proc/<pid>/mountinfo): what tells a program started from a network share
// from a local one, the counterpart of a user's mapped network drive.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct CMountEntry {
    std::uint64_t id = 0;
    std::uint64_t parentId = 0;
    std::string mountPoint; // unescaped ("\040" is a blank)
    std::string fileSystemType;
};

// The mounts in the order the text lists them. Lines that are not a whole
// mountinfo record are left out.
std::vector<CMountEntry> ParseMountInfo(std::string_view text);

// The file-system type of the mount that holds the absolute, canonical path,
// found as a path lookup finds it: from the root mount (a "/" mount whose parent
// is not listed) down, folder by folder, into the mount on top at each folder.
// A mount that a later one covers is passed by. Empty when the list has no root.
std::string FindFileSystemType(const std::vector<CMountEntry>& mounts, std::string_view path);

// nfs, nfs4, cifs, smb3 and fuse.sshfs.
bool IsNetworkFileSystem(std::string_view type);
