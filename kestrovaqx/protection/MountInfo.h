#pragma once
// Where a process's files live, from the process's own view of the mounts
// (/proc/<pid>/mountinfo): what tells a program started from a network share
// from a local one, the counterpart of a user's mapped network drive.
#include <string>
#include <string_view>
#include <vector>

struct CMountEntry {
    std::string mountPoint; // unescaped ("\040" is a blank)
    std::string fileSystemType;
};

// The mounts in the order the text lists them. Lines that are not a whole
// mountinfo record are left out.
std::vector<CMountEntry> ParseMountInfo(std::string_view text);

// The file-system type of the mount that holds the absolute path: the last
// listed mount whose mount point is the path or one of its parent folders (a
// later mount hides what an earlier one put there). Empty when none holds it.
std::string FindFileSystemType(const std::vector<CMountEntry>& mounts, std::string_view path);

// nfs, nfs4, cifs, smb3 and fuse.sshfs.
bool IsNetworkFileSystem(std::string_view type);
