#include "platform/perf/ProcReaders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using namespace plat::perf;

std::string Fixture(const std::string& name)
{
    std::ifstream in(std::string(PERF_FIXTURES_DIR) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ProcReadersTest, ProcStatGivesIdlePlusIowaitAndTheProcessorCount)
{
    CpuTimes cpu;
    ASSERT_TRUE(ParseProcStat(Fixture("stat"), &cpu));
    EXPECT_EQ(cpu.idleTicks, 1612020u + 2806u);
    EXPECT_EQ(cpu.cpuCount, 4u);

    // An old kernel without iowait, and no per-processor lines.
    ASSERT_TRUE(ParseProcStat("cpu 10 0 5 300\n", &cpu));
    EXPECT_EQ(cpu.idleTicks, 300u);
    EXPECT_EQ(cpu.cpuCount, 1u);
}

TEST(ProcReadersTest, DiskStatsSumWholePhysicalDisksOnly)
{
    DiskTimes disks;
    ASSERT_TRUE(ParseDiskStats(Fixture("diskstats"), &disks));
    // nvme0n1, sda, sdb (an old kernel's shorter line) and mmcblk0.
    EXPECT_EQ(disks.disks, 4u);
    EXPECT_EQ(disks.ioMilliseconds, 1500u + 2000u + 7u + 30u);

    ASSERT_TRUE(ParseDiskStats("", &disks));
    EXPECT_EQ(disks.disks, 0u);
}

TEST(ProcReadersTest, WholeDiskRules)
{
    struct Case {
        const char* name;
        const char* previous;
        bool whole;
    } cases[] = {
        {"sda", "", true},          {"sda1", "sda", false},         {"sdaa", "sda", true},
        {"sdb", "sda", true},       {"nvme0n1", "sdb", true},       {"nvme0n1p3", "nvme0n1", false},
        {"nvme1n1", "nvme0n1", true}, {"mmcblk0p1", "mmcblk0", false}, {"vda", "", true},
        {"loop7", "", false},       {"ram0", "", false},            {"zram0", "", false},
        {"dm-3", "", false},        {"md127", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsWholePhysicalDisk(c.name, c.previous), c.whole) << c.name;
}

TEST(ProcReadersTest, SnmpColumnsAreFoundByName)
{
    std::uint64_t datagrams = 0;
    ASSERT_TRUE(ParseNetSnmp(Fixture("snmp-5.10"), &datagrams));
    EXPECT_EQ(datagrams, 182934u + 150212u);
    // A newer kernel adds OutTransmits at the end: still InReceives + OutRequests.
    ASSERT_TRUE(ParseNetSnmp(Fixture("snmp-6.8"), &datagrams));
    EXPECT_EQ(datagrams, 529u + 389u);
    // Columns in another order.
    ASSERT_TRUE(ParseNetSnmp("Ip: OutRequests Forwarding InReceives\nIp: 7 1 5\n", &datagrams));
    EXPECT_EQ(datagrams, 12u);
}

TEST(ProcReadersTest, MalformedInputIsRefused)
{
    CpuTimes cpu;
    DiskTimes disks;
    std::uint64_t datagrams = 0;
    for (const char* text : {"", "intr 1 2 3\n", "cpu 1 2 3\n", "cpu 1 2 x 4\n", "cpu 1 2 3 -4\n"})
        EXPECT_FALSE(ParseProcStat(text, &cpu)) << text;
    for (const char* text : {"8 0 sda 1 2 3\n", "8 0\n", "x 0 sda 1 2 3 4 5 6 7 8 9 10 11\n",
                             "8 0 sda 1 2 3 4 5 6 7 8 9 x 11\n"})
        EXPECT_FALSE(ParseDiskStats(text, &disks)) << text;
    for (const char* text : {"", "Ip: InReceives OutRequests\n", "Ip: InReceives OutRequests\nIp: 1\n",
                             "Ip: InReceives Forwarding\nIp: 1 2\n", "Ip: InReceives OutRequests\nIp: 1 -2\n"})
        EXPECT_FALSE(ParseNetSnmp(text, &datagrams)) << text;
}

TEST(ProcReadersTest, ProcFileRereadsInPlaceAndKeepsWholeLines)
{
    std::string path = ::testing::TempDir() + "procfile_test";
    for (ProcFile::Extent extent : {ProcFile::Extent::Head, ProcFile::Extent::Whole}) {
        {
            std::ofstream(path) << "first line\nsecond line\n";
        }
        ProcFile small(16, extent);
        ASSERT_EQ(small.Open(path), 0u);
        std::string_view text;
        ASSERT_EQ(small.Read(&text), 0u);
        EXPECT_EQ(text, "first line\n");
        {
            std::ofstream(path) << "new\n";
        }
        ASSERT_EQ(small.Read(&text), 0u);
        EXPECT_EQ(text, "new\n");
    }

    // A file missing at the open is opened again by the read that finds it there.
    ProcFile late(16, ProcFile::Extent::Head);
    std::string_view text;
    EXPECT_EQ(late.Open(path + ".late"), 2u);
    EXPECT_NE(late.Read(&text), 0u);
    {
        std::ofstream(path + ".late") << "here\n";
    }
    ASSERT_EQ(late.Read(&text), 0u);
    EXPECT_EQ(text, "here\n");

    // Only regular files, and never through a symbolic link.
    ProcFile refused(16, ProcFile::Extent::Head);
    const std::string link = path + ".link";
    std::remove(link.c_str());
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(refused.Open(link), 5u);
    EXPECT_EQ(refused.Open(::testing::TempDir()), 5u);
    EXPECT_NE(refused.Read(&text), 0u);
    for (const std::string& name : {path, path + ".late", link}) std::remove(name.c_str());
}

// The kernel hands a file that it writes record by record (/proc/diskstats) out a
// page per read: a whole read goes on past the first.
TEST(ProcReadersTest, ProcFileReadsAPagedKernelFileToItsEnd)
{
    const std::string path = "/proc/kallsyms"; // long, and the same from read to read
    std::ifstream in(path);
    std::string expected(64 * 1024, '\0');
    in.read(expected.data(), static_cast<std::streamsize>(expected.size()));
    if (in.gcount() < static_cast<std::streamsize>(expected.size())) GTEST_SKIP() << path << " is not long here";

    ProcFile whole(expected.size(), ProcFile::Extent::Whole);
    ASSERT_EQ(whole.Open(path), 0u);
    std::string_view text;
    ASSERT_EQ(whole.Read(&text), 0u);
    EXPECT_EQ(text, expected.substr(0, expected.rfind('\n') + 1));
}

} // namespace
