#include "platform/perf/Pdh.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/base/Clock.h"

namespace {

using namespace plat;

constexpr const char16_t* kCpuPath = u"\\Processor(_Total)\\% Processor Time";
constexpr const char16_t* kDiskPath = u"\\PhysicalDisk(_Total)\\% Disk Time";
constexpr const char16_t* kNetPath = u"\\IP\\Datagrams/sec";

// Counters read fixture files that the test rewrites between samples, with a
// manual clock.
class PdhTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/perfXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_paths = {m_dir + "/stat", m_dir + "/diskstats", m_dir + "/snmp"};
        WriteSources(0, 0, 0);
        m_oldPaths = PerfGetSourcePaths();
        PerfSetSourcePaths(m_paths);
        SetClock(&m_clock);
        ASSERT_EQ(PdhOpenQuery(nullptr, 0, &m_query), 0);
    }
    void TearDown() override
    {
        if (m_query) PdhCloseQuery(m_query);
        PerfClearInjectedFailures();
        SetClock(nullptr);
        PerfSetSourcePaths(m_oldPaths);
        std::filesystem::remove_all(m_dir);
    }
    // Idle ticks of two processors, disk milliseconds, datagrams.
    void WriteSources(std::uint64_t idleTicks, std::uint64_t diskMs, std::uint64_t datagrams)
    {
        std::ofstream(m_dir + "/stat") << "cpu  1 0 1 " << idleTicks << " 0 0 0 0 0 0\ncpu0 0\ncpu1 0\n";
        std::ofstream(m_dir + "/diskstats") << "   8       0 sda 1 0 8 1 0 0 0 0 0 " << diskMs << " 1\n";
        std::ofstream(m_dir + "/snmp") << "Ip: Forwarding InReceives OutRequests\nIp: 1 " << datagrams << " 0\n";
    }
    PDH_HCOUNTER Add(const char16_t* path)
    {
        PDH_HCOUNTER c = nullptr;
        EXPECT_EQ(PdhAddCounter(m_query, path, 0, &c), 0);
        return c;
    }
    PDH_RAW_COUNTER Raw(PDH_HCOUNTER c)
    {
        PDH_RAW_COUNTER raw;
        EXPECT_EQ(PdhGetRawCounterValue(c, nullptr, &raw), 0);
        return raw;
    }

    std::string m_dir;
    PerfSourcePaths m_paths, m_oldPaths;
    ManualClock m_clock;
    PDH_HQUERY m_query = nullptr;
};

TEST_F(PdhTest, RawSamplesCarryTheMonotonicTimeAndTheSourceValues)
{
    PDH_HCOUNTER cpu = Add(kCpuPath), disk = Add(kDiskPath), net = Add(kNetPath);
    WriteSources(500, 40, 1234);
    m_clock.AdvanceSeconds(3);
    ASSERT_EQ(PdhCollectQueryData(m_query), 0);
    std::uint64_t now = m_clock.Monotonic();

    PDH_RAW_COUNTER r = Raw(cpu);
    EXPECT_EQ(r.CStatus, 0u);
    EXPECT_EQ(r.TimeStamp, now);
    EXPECT_EQ(r.SecondValue, static_cast<std::int64_t>(now));
    EXPECT_EQ(r.FirstValue, 500 * (10000000 / ::sysconf(_SC_CLK_TCK)));
    EXPECT_EQ(r.MultiCount, 2u);
    EXPECT_EQ(Raw(disk).FirstValue, 40 * 10000);
    EXPECT_EQ(Raw(net).FirstValue, 1234);
    DWORD type = 0;
    PDH_RAW_COUNTER ignored;
    ASSERT_EQ(PdhGetRawCounterValue(net, &type, &ignored), 0);
    EXPECT_EQ(type, PERF_COUNTER_COUNTER);
}

TEST_F(PdhTest, StatisticsOverARingThatWrapped)
{
    PDH_HCOUNTER disk = Add(kDiskPath), net = Add(kNetPath);
    // Four bins, six samples one second apart: the ring holds samples 2..5 with
    // sample 2 at index 2. Disk busy 100, 200, 300, 400, 500 ms a second.
    PDH_RAW_COUNTER diskRing[4], netRing[4];
    std::uint64_t diskMs = 0, datagrams = 0;
    for (int i = 0; i < 6; ++i) {
        diskMs += 100 * i;
        datagrams += 10 * i;
        WriteSources(0, diskMs, datagrams);
        ASSERT_EQ(PdhCollectQueryData(m_query), 0);
        diskRing[i % 4] = Raw(disk);
        netRing[i % 4] = Raw(net);
        m_clock.AdvanceSeconds(1);
    }
    PDH_STATISTICS s;
    ASSERT_EQ(PdhComputeCounterStatistics(disk, PDH_FMT_DOUBLE, 2, 4, diskRing, &s), 0);
    EXPECT_EQ(s.count, 4u);
    EXPECT_EQ(s.mean.CStatus, 0u);
    EXPECT_DOUBLE_EQ(s.mean.doubleValue, 40.0); // (300+400+500) ms over 3 s
    EXPECT_DOUBLE_EQ(s.min.doubleValue, 30.0);
    EXPECT_DOUBLE_EQ(s.max.doubleValue, 50.0);
    ASSERT_EQ(PdhComputeCounterStatistics(net, PDH_FMT_DOUBLE, 2, 4, netRing, &s), 0);
    EXPECT_DOUBLE_EQ(s.mean.doubleValue, 40.0);
    // The first two samples only, unwrapped.
    PDH_RAW_COUNTER firstTwo[2] = {diskRing[0], diskRing[1]};
    firstTwo[0].FirstValue = 0;
    firstTwo[0].SecondValue = firstTwo[1].SecondValue - 10000000;
    ASSERT_EQ(PdhComputeCounterStatistics(disk, PDH_FMT_DOUBLE, 0, 2, firstTwo, &s), 0);
    EXPECT_DOUBLE_EQ(s.mean.doubleValue, 100.0 * (100 + 200 + 300 + 400 + 500) / 1000.0);
}

TEST_F(PdhTest, ProcessorTimeIsBusyShareOfAllProcessorsClamped)
{
    PDH_HCOUNTER cpu = Add(kCpuPath);
    long hz = ::sysconf(_SC_CLK_TCK);
    PDH_RAW_COUNTER ring[3];
    // Two processors, 10 s: idle 5 s of 20 -> 75 %; then idle 30 s of 20 (jitter) -> 0.
    std::uint64_t idle[3] = {0, static_cast<std::uint64_t>(5 * hz), static_cast<std::uint64_t>(35 * hz)};
    for (int i = 0; i < 3; ++i) {
        WriteSources(idle[i], 0, 0);
        ASSERT_EQ(PdhCollectQueryData(m_query), 0);
        ring[i] = Raw(cpu);
        m_clock.AdvanceSeconds(10);
    }
    PDH_STATISTICS s;
    ASSERT_EQ(PdhComputeCounterStatistics(cpu, PDH_FMT_DOUBLE, 0, 2, ring, &s), 0);
    EXPECT_DOUBLE_EQ(s.mean.doubleValue, 75.0);
    ASSERT_EQ(PdhComputeCounterStatistics(cpu, PDH_FMT_DOUBLE, 0, 3, ring, &s), 0);
    EXPECT_DOUBLE_EQ(s.min.doubleValue, 0.0);
    EXPECT_DOUBLE_EQ(s.max.doubleValue, 75.0);
    EXPECT_DOUBLE_EQ(s.mean.doubleValue, 12.5);
}

TEST_F(PdhTest, ACounterThatWentBackwardsOrAFailedSampleGivesInvalidData)
{
    PDH_HCOUNTER disk = Add(kDiskPath);
    PDH_RAW_COUNTER ring[3];
    std::uint64_t ms[3] = {100, 50, 200}; // the second went backwards
    for (int i = 0; i < 3; ++i) {
        WriteSources(0, ms[i], 0);
        ASSERT_EQ(PdhCollectQueryData(m_query), 0);
        ring[i] = Raw(disk);
        m_clock.AdvanceSeconds(1);
    }
    PDH_STATISTICS s;
    ASSERT_EQ(PdhComputeCounterStatistics(disk, PDH_FMT_DOUBLE, 0, 3, ring, &s), 0);
    EXPECT_EQ(static_cast<PDH_STATUS>(s.mean.CStatus), PDH_CSTATUS_INVALID_DATA);
    // Time standing still.
    PDH_RAW_COUNTER same[2] = {ring[2], ring[2]};
    ASSERT_EQ(PdhComputeCounterStatistics(disk, PDH_FMT_DOUBLE, 0, 2, same, &s), 0);
    EXPECT_EQ(static_cast<PDH_STATUS>(s.mean.CStatus), PDH_CSTATUS_INVALID_DATA);
    // A source that no longer reads as expected: the sample's own status fails.
    { std::ofstream(m_paths.diskstats) << "garbage\n"; }
    ASSERT_EQ(PdhCollectQueryData(m_query), 0);
    EXPECT_NE(Raw(disk).CStatus, 0u);
    PDH_RAW_COUNTER withFailed[2] = {ring[2], Raw(disk)};
    ASSERT_EQ(PdhComputeCounterStatistics(disk, PDH_FMT_DOUBLE, 0, 2, withFailed, &s), 0);
    EXPECT_EQ(static_cast<PDH_STATUS>(s.mean.CStatus), PDH_CSTATUS_INVALID_DATA);
}

TEST_F(PdhTest, HandlesPathsAndEmptyQueries)
{
    EXPECT_EQ(PdhCollectQueryData(m_query), PDH_NO_DATA);
    PDH_HCOUNTER c = nullptr;
    EXPECT_EQ(PdhAddCounter(m_query, u"\\Memory\\Available Bytes", 0, &c), PDH_CSTATUS_NO_COUNTER);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(PdhAddCounter(m_query, u"\\ipv4\\datagrams/SEC", 0, &c), 0);
    ASSERT_EQ(PdhRemoveCounter(c), 0);
    EXPECT_EQ(PdhRemoveCounter(c), PDH_INVALID_HANDLE);
    EXPECT_EQ(PdhCollectQueryData(m_query), PDH_NO_DATA);

    PDH_HQUERY bogus = reinterpret_cast<PDH_HQUERY>(&m_clock);
    EXPECT_EQ(PdhCollectQueryData(bogus), PDH_INVALID_HANDLE);
    EXPECT_EQ(PdhCloseQuery(bogus), PDH_INVALID_HANDLE);

    // A missing source: the object is absent.
    std::filesystem::remove(m_paths.snmp);
    EXPECT_EQ(PdhAddCounter(m_query, kNetPath, 0, &c), PDH_CSTATUS_NO_OBJECT);
    DWORD index = 0;
    EXPECT_EQ(PdhLookupPerfIndexByName(nullptr, u"IP", &index), PDH_CSTATUS_NO_OBJECT);
    EXPECT_EQ(PdhLookupPerfIndexByName(nullptr, u"Processor", &index), 0);
    EXPECT_EQ(index, 238u);
    EXPECT_EQ(PdhLookupPerfIndexByName(nullptr, u"Memory", &index), PDH_CSTATUS_NO_OBJECT);
}

TEST_F(PdhTest, InjectedFailures)
{
    PerfInjectFailure(PerfOp::AddCounter, PDH_CSTATUS_NO_OBJECT, u"\\IP\\");
    PDH_HCOUNTER c = nullptr;
    EXPECT_EQ(PdhAddCounter(m_query, kNetPath, 0, &c), PDH_CSTATUS_NO_OBJECT);
    EXPECT_EQ(PdhAddCounter(m_query, u"\\IPv4\\Datagrams/sec", 0, &c), 0);
    EXPECT_EQ(PdhAddCounter(m_query, kNetPath, 0, &c), 0); // the injection was used up

    PerfInjectFailure(PerfOp::Collect, PDH_INVALID_HANDLE);
    EXPECT_EQ(PdhCollectQueryData(m_query), PDH_INVALID_HANDLE);
    EXPECT_EQ(PdhCollectQueryData(m_query), 0);

    PerfInjectFailure(PerfOp::RawStatus, PDH_CSTATUS_INVALID_DATA, {}, -1);
    EXPECT_EQ(static_cast<PDH_STATUS>(Raw(c).CStatus), PDH_CSTATUS_INVALID_DATA);
    EXPECT_EQ(static_cast<PDH_STATUS>(Raw(c).CStatus), PDH_CSTATUS_INVALID_DATA);
    PerfClearInjectedFailures();
    EXPECT_EQ(Raw(c).CStatus, 0u);

    PerfInjectFailure(PerfOp::LookupIndex, PDH_CSTATUS_NO_OBJECT, u"physicaldisk");
    DWORD index = 0;
    EXPECT_EQ(PdhLookupPerfIndexByName(nullptr, u"Processor", &index), 0);
    EXPECT_EQ(PdhLookupPerfIndexByName(nullptr, u"PhysicalDisk", &index), PDH_CSTATUS_NO_OBJECT);
}

} // namespace
