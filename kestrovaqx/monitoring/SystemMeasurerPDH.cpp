#include "kestrovaqx/monitoring/SystemMeasurerPDH.h"

#include <cstdio>

#include "common/ErrorReporting.h"
#include "common/RegistryHelpers.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"

namespace {

constexpr const char16_t* kProcessorPath = u"\\Processor(_Total)\\% Processor Time";
constexpr const char16_t* kDiskPath = u"\\PhysicalDisk(_Total)\\% Disk Time";
constexpr const char16_t* kIPPath = u"\\IP\\Datagrams/sec";
constexpr const char16_t* kIPv4Path = u"\\IPv4\\Datagrams/sec";

constexpr const char16_t* kPerflibKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib";
constexpr const char16_t* kPerfDiskKey = u"SYSTEM\\CurrentControlSet\\Services\\PerfDisk\\Performance";
constexpr const char16_t* kPerfNetKey = u"SYSTEM\\CurrentControlSet\\Services\\PerfNet\\Performance";
constexpr const char16_t* kDisableValue = u"Disable Performance Counters";

bool LookupObject(const char16_t* name)
{
    DWORD index = 0;
    return plat::PdhLookupPerfIndexByName(nullptr, name, &index) == 0;
}

} // namespace

CSystemMeasurerPDH::~CSystemMeasurerPDH()
{
    Close();
}

void CSystemMeasurerPDH::Init(std::int32_t bins)
{
    CTraceScope trace(u"CSystemMeasurerPDH::Init");
    Close();
    try {
        InitCounters(bins);
    } catch (...) {
        // Half a measurer would sample some counters and not others: leave none.
        Close();
        throw;
    }
}

void CSystemMeasurerPDH::InitCounters(std::int32_t bins)
{
    if (bins < 2) ThrowSanityFailure(QX_HERE, u"A minimum of two samples are required to get an average.");

    m_bins = bins;
    m_processorRing = std::make_unique<PDH_RAW_COUNTER[]>(static_cast<std::size_t>(bins));
    m_diskRing = std::make_unique<PDH_RAW_COUNTER[]>(static_cast<std::size_t>(bins));
    m_networkRing = std::make_unique<PDH_RAW_COUNTER[]>(static_cast<std::size_t>(bins));

    PDH_STATUS status = plat::PdhOpenQuery(nullptr, 0, &m_query);
    if (status != 0) {
        m_query = nullptr;
        ThrowOSErrorA(QX_HERE, static_cast<std::uint32_t>(status), "PdhOpenQuery");
    }

    if (m_diskEnabled) {
        if (!IsDiskCounterPresent())
            ThrowSanityFailure(QX_HERE, u"The Disk Performance Counter does not exist on the client machine.");
        status = plat::PdhAddCounter(m_query, kDiskPath, 0, &m_diskCounter);
        if (status != 0) {
            m_diskCounter = nullptr;
            m_diskEnabled = false;
            Log(qxlog::Error(), u"PdhAddCounter failed to add Disk counter to query: 0x{0:%x}",
                static_cast<std::uint32_t>(status));
        }
    }
    if (m_processorEnabled) {
        if (!IsCPUCounterPresent())
            ThrowSanityFailure(QX_HERE, u"The CPU Performance Counter does not exist on the client machine.");
        status = plat::PdhAddCounter(m_query, kProcessorPath, 0, &m_processorCounter);
        if (status != 0) {
            m_processorCounter = nullptr;
            m_processorEnabled = false;
            Log(qxlog::Error(), u"PdhAddCounter failed to add CPU counter to query: 0x{0:%x}",
                static_cast<std::uint32_t>(status));
        }
    }
    if (m_networkEnabled) {
        if (!IsNetworkCounterPresent())
            ThrowSanityFailure(QX_HERE, u"The Network Performance Counter does not exist on the client machine.");
        status = plat::PdhAddCounter(m_query, kIPPath, 0, &m_networkCounter);
        if (status != 0) status = plat::PdhAddCounter(m_query, kIPv4Path, 0, &m_networkCounter);
        if (status != 0) {
            m_networkCounter = nullptr;
            m_networkEnabled = false;
            Log(qxlog::Error(), u"PdhAddCounter failed to add Network counter to query: 0x{0:%x}",
                static_cast<std::uint32_t>(status));
        }
    }
}

void CSystemMeasurerPDH::Close() noexcept
{
    for (PDH_HCOUNTER* counter : {&m_diskCounter, &m_processorCounter, &m_networkCounter}) {
        if (*counter) plat::PdhRemoveCounter(*counter);
        *counter = nullptr;
    }
    if (m_query) plat::PdhCloseQuery(m_query);
    m_query = nullptr;
    m_processorRing.reset();
    m_diskRing.reset();
    m_networkRing.reset();
    m_bins = 0;
    m_nextBin = 0;
    m_samplesTaken = 0;
}

void CSystemMeasurerPDH::TakeSample()
{
    if (m_bins < 1) ThrowSanityFailure(QX_HERE, u"The CSystemMeasurerPDH object is not initialized.");

    PDH_STATUS status = plat::PdhCollectQueryData(m_query);
    if (status == PDH_NO_DATA) return;
    if (status != 0) ThrowOSErrorA(QX_HERE, static_cast<std::uint32_t>(status), "PdhCollectQueryData");

    // Every counter's sample is read before any is stored, so a failure leaves the
    // rings as they were: a half-stored sample would put the rings out of step and
    // a counted but missing one would be averaged as zeros.
    PDH_RAW_COUNTER disk, processor, network;
    ReadSample(m_diskCounter, &disk);
    ReadSample(m_processorCounter, &processor);
    ReadSample(m_networkCounter, &network);
    CopySampleToBin(m_diskCounter, disk, m_diskRing, m_nextBin);
    CopySampleToBin(m_processorCounter, processor, m_processorRing, m_nextBin);
    CopySampleToBin(m_networkCounter, network, m_networkRing, m_nextBin);

    ++m_samplesTaken;
    m_nextBin = (m_nextBin + 1) % m_bins;
}

void CSystemMeasurerPDH::ReadSample(PDH_HCOUNTER counter, PDH_RAW_COUNTER* raw) const
{
    if (!counter) return;
    PDH_STATUS status = plat::PdhGetRawCounterValue(counter, nullptr, raw);
    if (status != 0) ThrowOSErrorA(QX_HERE, static_cast<std::uint32_t>(status), "PdhGetRawCounterValue");
    if (raw->CStatus != 0) ThrowOSErrorA(QX_HERE, raw->CStatus, "PdhGetRawCounterValue(CStatus)");
    if (raw->SecondValue < 0) ThrowSanityFailure(QX_HERE, u"PdhGetRawCounterValue(SecondValue < 0)");
}

void CSystemMeasurerPDH::CopySampleToBin(PDH_HCOUNTER counter, const PDH_RAW_COUNTER& raw, Ring& ring,
                                         std::int32_t index) const
{
    if (!counter) return;
    if (index < 0) ThrowSanityFailure(QX_HERE, u"Invalid bin index < 0.");
    if (index >= m_bins) ThrowSanityFailure(QX_HERE, u"Invalid bin index >= number bins.");
    ring[static_cast<std::size_t>(index)] = raw;
}

double CSystemMeasurerPDH::AverageBins(PDH_HCOUNTER counter, const Ring& ring, const char16_t* name)
{
    if (!counter) return -1.0;
    if (m_bins < 1) ThrowSanityFailure(QX_HERE, u"The CSystemMeasurerPDH object is not initialized.");
    if (m_samplesTaken < 2) return 0.0;

    DWORD first = m_samplesTaken < m_bins ? 0u : static_cast<DWORD>(m_nextBin);
    DWORD count = static_cast<DWORD>(m_samplesTaken < m_bins ? m_samplesTaken : m_bins);
    PDH_STATISTICS stats;
    PDH_STATUS status = plat::PdhComputeCounterStatistics(counter, PDH_FMT_DOUBLE, first, count, ring.get(), &stats);
    if (status == 0 && static_cast<PDH_STATUS>(stats.mean.CStatus) == PDH_CSTATUS_INVALID_DATA) {
        Log(qxlog::Warn(), u"The {0:%s} performance counter reported an invalid value.", name);
        throw COSException(static_cast<std::int32_t>(stats.mean.CStatus));
    }
    if (status != 0) {
        ThrowOSError(QX_HERE, static_cast<std::uint32_t>(status), u"PdhComputeCounterStatistics for counter {0:%s}",
                     name);
    }
    ThrowOSError(QX_HERE, stats.mean.CStatus, u"PdhComputeCounterStatistics(CStatus) for counter {0:%s}", name);

    double mean = stats.mean.doubleValue;
    // Several disks busy at once add up to more than 100 %.
    if (counter == m_diskCounter && mean > 100.0) {
        Log(qxlog::Debug(), u"The disk counter reported a value of {0:%.1f}", mean);
        mean = 100.0;
    }
    return mean;
}

double CSystemMeasurerPDH::GetCPUAverage()
{
    return AverageBins(m_processorCounter, m_processorRing, u"CPU");
}

double CSystemMeasurerPDH::GetDiskAverage()
{
    return AverageBins(m_diskCounter, m_diskRing, u"disk");
}

double CSystemMeasurerPDH::GetNetworkAverage()
{
    return AverageBins(m_networkCounter, m_networkRing, u"network");
}

std::u16string CSystemMeasurerPDH::FormatAverage(PDH_HCOUNTER counter, double average) const
{
    if (!counter) return u"(DISABLED)";
    char buffer[200];
    std::snprintf(buffer, sizeof buffer, "%.1f", average);
    return plat::Utf8ToUtf16(buffer);
}

std::u16string CSystemMeasurerPDH::GetCPUText()
{
    return FormatAverage(m_processorCounter, m_processorCounter ? GetCPUAverage() : -1.0);
}

std::u16string CSystemMeasurerPDH::GetDiskText()
{
    return FormatAverage(m_diskCounter, m_diskCounter ? GetDiskAverage() : -1.0);
}

std::u16string CSystemMeasurerPDH::GetNetworkText()
{
    return FormatAverage(m_networkCounter, m_networkCounter ? GetNetworkAverage() : -1.0);
}

std::int32_t CSystemMeasurerPDH::GetSampleWindow() const
{
    if (m_samplesTaken < 2 || !m_processorCounter) return 0;
    std::int32_t newest = m_nextBin == 0 ? m_bins - 1 : m_nextBin - 1;
    std::int32_t oldest = m_samplesTaken < m_bins ? 0 : m_nextBin;
    std::int64_t ticks = m_processorRing[static_cast<std::size_t>(newest)].SecondValue -
                         m_processorRing[static_cast<std::size_t>(oldest)].SecondValue;
    return static_cast<std::int32_t>(ticks / 10000000);
}

bool CSystemMeasurerPDH::ArePerformanceCountersEnabled()
{
    CTraceScope trace(u"CSystemMeasurerPDH::ArePerformanceCountersEnabled");
    plat::RegKey key;
    LONG error = key.Open(HKEY_LOCAL_MACHINE, kPerflibKey, KEY_READ);
    if (error != 0) {
        Log(qxlog::Error(), u"Unable to open Perflib registry key, error {0:%d}", error);
        return false;
    }
    return GetRegistryDWORD(key, kDisableValue, 0) == 0;
}

bool CSystemMeasurerPDH::IsCPUCounterPresent()
{
    CTraceScope trace(u"CSystemMeasurerPDH::IsCPUCounterPresent");
    return ArePerformanceCountersEnabled() && LookupObject(u"Processor");
}

bool CSystemMeasurerPDH::IsDiskCounterPresent()
{
    CTraceScope trace(u"CSystemMeasurerPDH::IsDiskCounterPresent");
    if (!ArePerformanceCountersEnabled()) return false;
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kPerfDiskKey, KEY_READ) != 0) {
        Log(qxlog::Error(), u"Unable to open PerfDisk/Performance registry key");
        return false;
    }
    return GetRegistryDWORD(key, kDisableValue, 0) == 0 && LookupObject(u"PhysicalDisk");
}

bool CSystemMeasurerPDH::IsNetworkCounterPresent()
{
    CTraceScope trace(u"CSystemMeasurerPDH::IsNetworkCounterPresent");
    if (!ArePerformanceCountersEnabled()) return false;
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kPerfNetKey, KEY_READ) != 0) {
        Log(qxlog::Error(), u"Unable to open PerfNet/Performance registry key");
        return false;
    }
    return GetRegistryDWORD(key, kDisableValue, 0) == 0 && (LookupObject(u"IP") || LookupObject(u"IPv4"));
}
