#include "common/AtomicFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "common/QuorlanException.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "platform/files/testsupport/HostileFiles.h"
#include "platform/base/WinError.h"

namespace {

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t FilesIn(const std::string& folder)
{
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(AtomicFile, ReplacesContentWholeWithTheMode)
{
    testsupport::ScopedStateRoot root;
    const std::string path = root.Join("kestrova.id");
    WriteFileAtomically(path, std::string("first\0x", 7));
    EXPECT_EQ(Read(path), std::string("first\0x", 7));
    WriteFileAtomically(path, "2");
    EXPECT_EQ(Read(path), "2");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(FilesIn(root.Path()), 1u); // no temporary left
}

TEST(AtomicFile, FailureRaisesLeavesTargetAndNoTemporary)
{
    testsupport::ScopedStateRoot root;
    try {
        WriteFileAtomically(root.Join("missing/file"), "x");
        ADD_FAILURE() << "no exception";
    } catch (const COSException& e) {
        EXPECT_EQ(e.GetCode(), static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND));
    }
    // A folder where the file should go: the rename fails after the write.
    std::filesystem::create_directory(root.Join("taken"));
    EXPECT_THROW(WriteFileAtomically(root.Join("taken"), "x"), COSException);
    EXPECT_TRUE(std::filesystem::is_directory(root.Join("taken")));
    EXPECT_EQ(FilesIn(root.Path()), 1u);
}

TEST(AtomicFile, WhatIsNotARegularFileInTheTargetsPlaceIsRefusedAndLeft)
{
    testsupport::ScopedStateRoot root;
    const plat::testing::HostileFiles bait;
    const std::string folder = root.Join("Data");
    const std::string path = folder + "/kestrova.id";
    for (const plat::testing::Hostile hostileKind : plat::testing::kEveryHostile) {
        SCOPED_TRACE(plat::testing::HostileName(hostileKind));
        bait.Put(path, hostileKind, 4096);
        testsupport::ScopedLogCapture log;
        if (hostileKind == plat::testing::Hostile::OverCap) {
            // A regular file, whatever its size, is simply replaced.
            WriteFileAtomically(path, "new");
            EXPECT_EQ(Read(path), "new");
        } else {
            try {
                WriteFileAtomically(path, "new");
                ADD_FAILURE() << "no exception";
            } catch (const COSException& e) {
                EXPECT_EQ(e.GetCode(), static_cast<std::int32_t>(ERROR_ACCESS_DENIED));
            }
            EXPECT_TRUE(log->Contains("Could not write file " + path + ": it is "));
            EXPECT_TRUE(bait.StillThere(path, hostileKind, 4096));
        }
        EXPECT_TRUE(bait.OutsideUntouched());
        EXPECT_EQ(FilesIn(folder), 1u); // no temporary left
    }
}

} // namespace
