#include "kestrovaqx/monitoring/SystemMeasurerPDH.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/ErrorReporting.h"
#include "common/RegistryHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "platform/base/Clock.h"
#include "platform/registry/Registry.h"

namespace {

using testsupport::ScopedLogCapture;

constexpr const char16_t* kPerflib = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib";
constexpr const char16_t* kPerfDisk = u"SYSTEM\\CurrentControlSet\\Services\\PerfDisk\\Performance";
constexpr const char16_t* kPerfNet = u"SYSTEM\\CurrentControlSet\\Services\\PerfNet\\Performance";

// One processor; the counters read files under the state root that each sample
// step rewrites, one second of the manual clock apart.
class MeasurerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_hz = ::sysconf(_SC_CLK_TCK);
        m_oldPaths = plat::PerfGetSourcePaths();
        plat::PerfSetSourcePaths({m_root.Join("stat"), m_root.Join("diskstats"), m_root.Join("snmp")});
        Write();
        plat::SetClock(&m_clock);
    }
    void TearDown() override
    {
        plat::PerfClearInjectedFailures();
        plat::SetClock(nullptr);
        plat::PerfSetSourcePaths(m_oldPaths);
    }
    void Write()
    {
        std::ofstream(m_root.Join("stat")) << "cpu  0 0 0 " << m_idleTicks << " 0 0 0 0 0 0\ncpu0 0\n";
        std::ofstream(m_root.Join("diskstats"))
            << "8 0 sda 1 0 8 1 0 0 0 0 0 " << m_diskMs[0] << " 1\n8 16 sdb 1 0 8 1 0 0 0 0 0 " << m_diskMs[1]
            << " 1\n";
        std::ofstream(m_root.Join("snmp")) << "Ip: InReceives OutRequests OutTransmits\nIp: " << m_datagrams
                                           << " 0 999\n";
    }
    // One second passes with the given load, then a sample is taken.
    void Step(double cpuBusyPercent, std::uint64_t diskMs, std::uint64_t datagrams, std::uint64_t disk2Ms = 0)
    {
        m_idleTicks += static_cast<std::uint64_t>((100.0 - cpuBusyPercent) * static_cast<double>(m_hz) / 100.0);
        m_diskMs[0] += diskMs;
        m_diskMs[1] += disk2Ms;
        m_datagrams += datagrams;
        Write();
        m_clock.AdvanceSeconds(1);
        m_measurer.TakeSample();
    }
    static void SetSwitch(const char16_t* key, std::int32_t value)
    {
        plat::RegKey k;
        ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS), 0);
        SetRegistryDWORD(k, u"Disable Performance Counters", value);
    }

    testsupport::ScopedStateRoot m_root;
    plat::ManualClock m_clock;
    plat::PerfSourcePaths m_oldPaths;
    long m_hz = 100;
    std::uint64_t m_idleTicks = 0;
    std::uint64_t m_diskMs[2] = {0, 0};
    std::uint64_t m_datagrams = 0;
    CSystemMeasurerPDH m_measurer;
};

TEST_F(MeasurerTest, InitNeedsTwoBinsAndSamplingNeedsInit)
{
    ScopedLogCapture capture;
    EXPECT_THROW(m_measurer.TakeSample(), CQuorlanException);
    EXPECT_TRUE(capture->Contains("The CSystemMeasurerPDH object is not initialized."));
    EXPECT_DOUBLE_EQ(m_measurer.GetCPUAverage(), -1.0); // no counter yet
    EXPECT_THROW(m_measurer.Init(1), CQuorlanException);
    EXPECT_TRUE(capture->Contains("A minimum of two samples are required to get an average."));
    EXPECT_THROW(m_measurer.TakeSample(), CQuorlanException);
    EXPECT_NO_THROW(m_measurer.Init(2));
    EXPECT_NO_THROW(m_measurer.TakeSample());
}

TEST_F(MeasurerTest, AveragesAfterZeroOneAndTwoSamples)
{
    m_measurer.Init(60);
    auto expectAll = [&](double cpu, double disk, double net, int window) {
        EXPECT_DOUBLE_EQ(m_measurer.GetCPUAverage(), cpu);
        EXPECT_DOUBLE_EQ(m_measurer.GetDiskAverage(), disk);
        EXPECT_DOUBLE_EQ(m_measurer.GetNetworkAverage(), net);
        EXPECT_EQ(m_measurer.GetSampleWindow(), window);
    };
    expectAll(0, 0, 0, 0);
    Step(0, 0, 0);
    expectAll(0, 0, 0, 0);
    Step(75, 300, 50);
    expectAll(75, 30, 50, 1);
    Step(25, 100, 150);
    expectAll(50, 20, 100, 2);
    EXPECT_EQ(m_measurer.GetCPUText(), u"50.0");
    EXPECT_EQ(m_measurer.GetNetworkText(), u"100.0");
}

TEST_F(MeasurerTest, AFullRingAveragesItsOwnSamplesFromTheOldest)
{
    m_measurer.Init(60);
    // Sample 0, then a flat-out first second that falls out of the ring when the
    // 61st sample arrives; seconds k = 2..60 carry 50 % CPU, 10k ms disk, k datagrams.
    Step(0, 0, 0);
    Step(100, 1000, 1000);
    std::uint64_t disk = 0, net = 0;
    for (int k = 2; k <= 60; ++k) {
        Step(50, 10 * k, k);
        disk += 10 * k;
        net += k;
    }
    EXPECT_EQ(m_measurer.GetSamplesTaken(), 61);
    EXPECT_DOUBLE_EQ(m_measurer.GetCPUAverage(), 50.0);
    EXPECT_DOUBLE_EQ(m_measurer.GetDiskAverage(), 100.0 * static_cast<double>(disk) / 1000.0 / 59.0);
    EXPECT_DOUBLE_EQ(m_measurer.GetNetworkAverage(), static_cast<double>(net) / 59.0);
    EXPECT_EQ(m_measurer.GetSampleWindow(), 59);

    // Init again empties the history.
    m_measurer.Init(60);
    EXPECT_EQ(m_measurer.GetSampleWindow(), 0);
    EXPECT_DOUBLE_EQ(m_measurer.GetCPUAverage(), 0.0);
}

TEST_F(MeasurerTest, DiskTimeOfSeveralDisksIsClampedAt100)
{
    ScopedLogCapture capture;
    m_measurer.Init(10);
    Step(100, 0, 0);
    Step(100, 900, 0, 900);
    EXPECT_DOUBLE_EQ(m_measurer.GetDiskAverage(), 100.0);
    EXPECT_TRUE(capture->Contains("The disk counter reported a value of 180.0"));
    EXPECT_EQ(m_measurer.GetDiskText(), u"100.0");
    EXPECT_DOUBLE_EQ(m_measurer.GetCPUAverage(), 100.0);
}

TEST_F(MeasurerTest, AnAbsentCounterIsDisabled)
{
    m_measurer.SetDiskCounterEnabled(false);
    m_measurer.SetCPUCounterEnabled(false);
    m_measurer.Init(5);
    Step(80, 500, 10);
    Step(80, 500, 10);
    EXPECT_DOUBLE_EQ(m_measurer.GetDiskAverage(), -1.0);
    EXPECT_EQ(m_measurer.GetDiskText(), u"(DISABLED)");
    EXPECT_EQ(m_measurer.GetCPUText(), u"(DISABLED)");
    EXPECT_EQ(m_measurer.GetSampleWindow(), 0); // the window is the processor's
    EXPECT_EQ(m_measurer.GetNetworkText(), u"10.0");
}

TEST_F(MeasurerTest, RegistrySwitchesTurnCountersOff)
{
    struct Case {
        const char16_t* key;
        bool cpu, disk, net;
    } cases[] = {
        {nullptr, true, true, true},
        {kPerflib, false, false, false},
        {kPerfDisk, true, false, true},
        {kPerfNet, true, true, false},
    };
    for (const auto& c : cases) {
        testsupport::ScopedStateRoot fresh;
        if (c.key) SetSwitch(c.key, 1);
        EXPECT_EQ(CSystemMeasurerPDH::IsCPUCounterPresent(), c.cpu);
        EXPECT_EQ(CSystemMeasurerPDH::IsDiskCounterPresent(), c.disk);
        EXPECT_EQ(CSystemMeasurerPDH::IsNetworkCounterPresent(), c.net);
    }

    // A missing key counts as switched off, and says so.
    ScopedLogCapture capture;
    ASSERT_EQ(plat::RegDeleteTree(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\PerfDisk"), 0);
    EXPECT_FALSE(CSystemMeasurerPDH::IsDiskCounterPresent());
    EXPECT_TRUE(capture->Contains("Unable to open PerfDisk/Performance registry key"));
    ASSERT_EQ(plat::RegDeleteKey(HKEY_LOCAL_MACHINE, kPerflib), 0);
    EXPECT_FALSE(CSystemMeasurerPDH::ArePerformanceCountersEnabled());
    EXPECT_FALSE(CSystemMeasurerPDH::IsCPUCounterPresent());

    // A counter that vanished between the monitor's test and Init.
    EXPECT_THROW(m_measurer.Init(60), CQuorlanException);
    EXPECT_TRUE(capture->Contains("The Disk Performance Counter does not exist on the client machine."));
    EXPECT_THROW(m_measurer.TakeSample(), CQuorlanException); // nothing half-built is left
}

TEST_F(MeasurerTest, NetworkFallsBackToIPv4AndACounterThatCannotBeAddedIsSwitchedOff)
{
    ScopedLogCapture capture;
    plat::PerfInjectFailure(plat::PerfOp::AddCounter, PDH_CSTATUS_NO_OBJECT, u"\\IP\\");
    m_measurer.Init(5);
    EXPECT_FALSE(capture->Contains("PdhAddCounter failed"));
    Step(0, 0, 0);
    Step(0, 0, 7);
    EXPECT_DOUBLE_EQ(m_measurer.GetNetworkAverage(), 7.0);

    plat::PerfInjectFailure(plat::PerfOp::AddCounter, PDH_CSTATUS_NO_OBJECT, u"Datagrams", 2);
    plat::PerfInjectFailure(plat::PerfOp::AddCounter, PDH_CSTATUS_NO_COUNTER, u"PhysicalDisk");
    m_measurer.Init(5);
    EXPECT_TRUE(capture->Contains("PdhAddCounter failed to add Network counter to query: 0xc0000bb8"));
    EXPECT_TRUE(capture->Contains("PdhAddCounter failed to add Disk counter to query: 0xc0000bb9"));
    EXPECT_EQ(m_measurer.GetNetworkText(), u"(DISABLED)");
    EXPECT_EQ(m_measurer.GetDiskText(), u"(DISABLED)");
    // The flags stay off for the next Init.
    m_measurer.Init(5);
    EXPECT_EQ(m_measurer.GetNetworkText(), u"(DISABLED)");
}

TEST_F(MeasurerTest, AFailedSampleIsSkippedNotAveragedAsZeros)
{
    ScopedLogCapture capture;
    m_measurer.Init(60);
    Step(40, 200, 10);
    plat::PerfInjectFailure(plat::PerfOp::RawStatus, PDH_CSTATUS_INVALID_DATA, u"Processor");
    EXPECT_THROW(Step(40, 200, 10), COSException);
    EXPECT_TRUE(capture->Contains("PdhGetRawCounterValue(CStatus)"));
    plat::PerfInjectFailure(plat::PerfOp::Collect, PDH_INVALID_HANDLE);
    EXPECT_THROW(Step(40, 200, 10), COSException);
    EXPECT_EQ(m_measurer.GetSamplesTaken(), 1);
    Step(40, 200, 10);
    EXPECT_EQ(m_measurer.GetSamplesTaken(), 2);
    // The two stored samples are 3 s apart, every second at the same load.
    EXPECT_EQ(m_measurer.GetSampleWindow(), 3);
    EXPECT_DOUBLE_EQ(m_measurer.GetCPUAverage(), 40.0);
    EXPECT_DOUBLE_EQ(m_measurer.GetDiskAverage(), 20.0);
    EXPECT_DOUBLE_EQ(m_measurer.GetNetworkAverage(), 10.0);
}

TEST_F(MeasurerTest, ACounterThatWentBackwardsIsReportedInvalid)
{
    ScopedLogCapture capture;
    m_measurer.Init(60);
    Step(10, 500, 10);
    m_diskMs[0] = 0; // the disk's counter restarted
    Step(10, 0, 10);
    try {
        m_measurer.GetDiskAverage();
        FAIL() << "no exception";
    } catch (const COSException& e) {
        EXPECT_EQ(e.GetCode(), PDH_CSTATUS_INVALID_DATA);
    }
    EXPECT_TRUE(capture->Contains("The disk performance counter reported an invalid value."));
    EXPECT_DOUBLE_EQ(m_measurer.GetNetworkAverage(), 10.0);

    plat::PerfInjectFailure(plat::PerfOp::Statistics, PDH_INVALID_ARGUMENT, u"Processor");
    EXPECT_THROW(m_measurer.GetCPUAverage(), COSException);
    EXPECT_TRUE(capture->Contains("PdhComputeCounterStatistics for counter CPU"));
}

} // namespace
