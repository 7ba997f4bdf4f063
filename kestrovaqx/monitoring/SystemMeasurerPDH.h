#pragma once
// How busy the machine is: processor time, physical-disk time and IP datagrams per
// second, sampled once a second into rings of raw samples, averaged over the ring
// on request (a rolling window as long as the ring).
//
// Used only under the monitor's data lock; no lock of its own.
#include <cstdint>
#include <memory>
#include <string>

#include "common/QXLog.h"
#include "platform/perf/Pdh.h"

class CSystemMeasurerPDH {
public:
    CSystemMeasurerPDH() = default;
    ~CSystemMeasurerPDH();
    CSystemMeasurerPDH(const CSystemMeasurerPDH&) = delete;
    CSystemMeasurerPDH& operator=(const CSystemMeasurerPDH&) = delete;

    // Take effect at the next Init.
    void SetCPUCounterEnabled(bool enabled) { m_processorEnabled = enabled; }
    void SetDiskCounterEnabled(bool enabled) { m_diskEnabled = enabled; }
    void SetNetworkCounterEnabled(bool enabled) { m_networkEnabled = enabled; }

    // Starts afresh with rings of `bins` samples (at least 2) and the enabled
    // counters. A counter that cannot be added is switched off and logged.
    void Init(std::int32_t bins);
    void Close() noexcept;

    // One sample of every counter. A sample that fails is not stored and not
    // counted: the averages cover completed samples only.
    void TakeSample();

    // Means over the ring; -1 for an absent counter, 0 before two samples. The disk
    // mean is at most 100.
    double GetCPUAverage();
    double GetDiskAverage();
    double GetNetworkAverage();
    // The mean as "%.1f", or "(DISABLED)".
    std::u16string GetCPUText();
    std::u16string GetDiskText();
    std::u16string GetNetworkText();
    // Seconds between the oldest and the newest sample of the ring.
    std::int32_t GetSampleWindow() const;

    static bool IsCPUCounterPresent();
    static bool IsDiskCounterPresent();
    static bool IsNetworkCounterPresent();
    static bool ArePerformanceCountersEnabled();

    std::int32_t GetSamplesTaken() const { return m_samplesTaken; }

private:
    QX_CLASS_LOGGER("MonitorHelp.SystemMeasurerPDH")

    using Ring = std::unique_ptr<PDH_RAW_COUNTER[]>;

    void InitCounters(std::int32_t bins);
    // Reads the counter's sample of the last collection; raises on failure.
    void ReadSample(PDH_HCOUNTER counter, PDH_RAW_COUNTER* raw) const;
    void CopySampleToBin(PDH_HCOUNTER counter, const PDH_RAW_COUNTER& raw, Ring& ring, std::int32_t index) const;
    double AverageBins(PDH_HCOUNTER counter, const Ring& ring, const char16_t* name);
    std::u16string FormatAverage(PDH_HCOUNTER counter, double average) const;

    PDH_HQUERY m_query = nullptr;
    PDH_HCOUNTER m_diskCounter = nullptr;
    PDH_HCOUNTER m_processorCounter = nullptr;
    PDH_HCOUNTER m_networkCounter = nullptr;
    std::int32_t m_samplesTaken = 0;
    std::int32_t m_bins = 0;
    std::int32_t m_nextBin = 0;
    bool m_processorEnabled = true;
    Ring m_processorRing;
    bool m_diskEnabled = true;
    Ring m_diskRing;
    bool m_networkEnabled = true;
    Ring m_networkRing;
};
