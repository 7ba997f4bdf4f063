#include "platform/identity/MountInfo.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kMachine =
    "23 28 0:22 / /proc rw,nosuid,nodev,noexec,relatime shared:13 - proc proc rw\n"
    "28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "95 28 0:48 / /net/share rw,relatime shared:50 master:2 - nfs4 server:/export rw,vers=4.2\n"
    "96 28 0:49 / /mnt/win rw,relatime - cifs //host/share rw,vers=3.1.1\n"
    "97 28 0:50 / /home/u/remote rw,nosuid,nodev - fuse.sshfs u@host:/ rw,user_id=1000\n"
    "98 28 0:51 /sub /mnt/with\\040blank rw - smb3 //host/other rw\n"
    "99 96 8:2 / /mnt/win/local rw - ext4 /dev/sda2 rw\n"
    // Mounted over /net: what lay below it is hidden.
    "100 28 8:3 / /net rw - xfs /dev/sda3 rw\n"
    // Two mounts stacked on /srv: the later one is on top.
    "110 28 0:60 / /srv rw - nfs srv:/srv rw\n"
    "111 110 8:4 / /srv rw - ext4 /dev/sdb1 rw\n";

TEST(MountInfo, TheMountHoldingAPathDecidesWhetherItIsOnTheNetwork)
{
    const std::vector<CMountEntry> mounts = ParseMountInfo(kMachine);
    ASSERT_EQ(mounts.size(), 10u);
    EXPECT_EQ(mounts[0].id, 23u);
    EXPECT_EQ(mounts[0].parentId, 28u);
    EXPECT_EQ(mounts[5].mountPoint, "/mnt/with blank");

    struct Case {
        const char* path;
        const char* type;
        bool network;
    };
    for (const Case& c : {
             Case{"/usr/bin/editor", "ext4", false},
             Case{"/mnt/win/apps/editor.exe", "cifs", true},
             Case{"/mnt/win", "cifs", true},
             Case{"/mnt/winter/editor", "ext4", false}, // a name that only begins like the mount point
             Case{"/mnt/win/local/editor", "ext4", false},
             Case{"/home/u/remote/bin/tool", "fuse.sshfs", true},
             Case{"/mnt/with blank/app", "smb3", true},
             Case{"/net/share/app", "xfs", false},
             Case{"/proc/self/exe", "proc", false}, // listed before the root it lies on
             Case{"/srv/app", "ext4", false},
             Case{"/", "ext4", false},
         }) {
        const std::string type = FindFileSystemType(mounts, c.path);
        EXPECT_EQ(type, c.type) << c.path;
        EXPECT_EQ(IsNetworkFileSystem(type), c.network) << c.path;
    }
    for (const char* network : {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs"}) EXPECT_TRUE(IsNetworkFileSystem(network));
    for (const char* local : {"", "ext4", "fuse", "nfsd", "smb", "tmpfs"}) EXPECT_FALSE(IsNetworkFileSystem(local));
}

TEST(MountInfo, LinesThatAreNoWholeRecordAreLeftOut)
{
    const std::vector<CMountEntry> mounts = ParseMountInfo(
        "garbage\n"
        "1 2 3 4\n"
        "1 2 3:4 / relative rw - ext4 x rw\n"          // not an absolute mount point
        "1 2 3:4 / /nosep rw shared:1 ext4 x rw\n"     // no separator
        "1 2 3:4 / /notype rw -\n"                     // nothing after it
        "\n"
        "40 28 0:30 / /mnt/cut\\04 rw - nfs s:/a rw\n" // a cut escape stays as it is
        "28 1 8:1 / / rw - ext4 /dev/sda1 rw");        // the last line without its line feed
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[0].mountPoint, "/mnt/cut\\04");
    EXPECT_EQ(mounts[1].mountPoint, "/");
    EXPECT_EQ(FindFileSystemType({}, "/usr/bin/x"), "");
    // Without a root nothing holds a path; a damaged list that loops still ends.
    EXPECT_EQ(FindFileSystemType(ParseMountInfo("5 1 0:1 / /a rw - nfs s:/ rw\n"), "/a/x"), "");
    EXPECT_EQ(FindFileSystemType(ParseMountInfo("1 0 8:1 / / rw - ext4 d rw\n"
                                                "2 3 0:1 / /a rw - nfs s:/ rw\n"
                                                "3 2 0:2 / /a rw - cifs s:/ rw\n"
                                                "4 1 0:3 / /a rw - smb3 s:/ rw\n"),
                                 "/a/x"),
              "smb3");
    EXPECT_EQ(ParseMountInfo("x 1 0:1 / /a rw - nfs s:/ rw\n1 -2 0:1 / /b rw - nfs s:/ rw\n").size(), 0u);
}

} // namespace
