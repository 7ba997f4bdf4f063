// Any bytes as a process's mount table: the reader keeps whole records only and
// answers for any path without reading outside the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestrovaqx/protection/MountInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<CMountEntry> mounts = ParseMountInfo(text);
    for (const CMountEntry& mount : mounts) {
        if (mount.mountPoint.empty() || mount.mountPoint.front() != '/' || mount.fileSystemType.empty()) __builtin_trap();
        // Every mount point holds itself, and a file below it.
        if (FindFileSystemType(mounts, mount.mountPoint).empty()) __builtin_trap();
        if (FindFileSystemType(mounts, mount.mountPoint + "/x").empty()) __builtin_trap();
    }
    IsNetworkFileSystem(FindFileSystemType(mounts, "/usr/bin/app"));
    return 0;
}
