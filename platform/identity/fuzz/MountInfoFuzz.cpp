// Any bytes as a process's mount table: the reader keeps whole records only, and
// the lookup answers for any path, loops in the list included, with a type the
// list holds (or nothing when the list has no root).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "platform/identity/MountInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<CMountEntry> mounts = ParseMountInfo(text);
    std::set<std::uint64_t> ids;
    std::set<std::string> types;
    for (const CMountEntry& mount : mounts) {
        if (mount.mountPoint.empty() || mount.mountPoint.front() != '/' || mount.fileSystemType.empty()) __builtin_trap();
        ids.insert(mount.id);
        types.insert(mount.fileSystemType);
    }
    bool hasRoot = false;
    for (const CMountEntry& mount : mounts) hasRoot = hasRoot || (mount.mountPoint == "/" && ids.count(mount.parentId) == 0);
    std::size_t checked = 0;
    for (const CMountEntry& mount : mounts) {
        if (++checked > 64) break;
        for (const std::string& path : {mount.mountPoint, mount.mountPoint + "/x"}) {
            const std::string type = FindFileSystemType(mounts, path);
            if (type.empty() == hasRoot || (!type.empty() && types.count(type) == 0)) __builtin_trap();
        }
    }
    IsNetworkFileSystem(FindFileSystemType(mounts, "/usr/bin/app"));
    return 0;
}
