#pragma once
// The results of one wake-up run: one CWakeUpDevice per device, in the order they
// were found. It tells whether anything failed or is missing, lets the devices that
// a session agent configured count as done, and reports its results (to the log,
// to another receiver, or as a one-line summary for the server).
#include <set>
#include <string>
#include <vector>

#include "common/QXLog.h"
#include "kestrovaqx/config/WakeUpDevice.h"
#include "kestrovaqx/config/WakeUpResultLogger.h"

class CWakeUpDeviceList {
public:
    void Clear() noexcept { m_devices.clear(); }
    void Add(const CWakeUpDevice& device) { m_devices.push_back(device); }
    void Append(const CWakeUpDeviceList& other);

    // True when the list has no keyboard, no mouse or no network card, or when a
    // device failed.
    bool HasFailures() const;
    // Marks the devices that a session agent configured (by short id) as done. An
    // id the list does not hold raises "Invalid device ID of ...", before anything
    // is marked.
    void ClearSessionSuccesses(const std::set<std::u16string>& deviceIds);
    // A placeholder failure for each missing type (keyboards, mice, network cards),
    // then every device to the slot of its state.
    void ReportResults(IWakeUpResultLoggerInterface& logger) const;
    // ReportResults to the log.
    void LogResults() const;
    // "Failed to configure: mouse; network card; No keyboards found", or "" when
    // nothing failed and nothing is missing.
    std::u16string GetFailureSummary() const;

    // Every device of the list gets the state.
    void SetAllStates(WakeUpDeviceState state) noexcept;
    bool HasType(WakeUpDeviceType type) const noexcept;

    std::size_t size() const noexcept { return m_devices.size(); }
    bool empty() const noexcept { return m_devices.empty(); }
    CWakeUpDevice& operator[](std::size_t i) { return m_devices[i]; }
    const CWakeUpDevice& operator[](std::size_t i) const { return m_devices[i]; }
    auto begin() noexcept { return m_devices.begin(); }
    auto end() noexcept { return m_devices.end(); }
    auto begin() const noexcept { return m_devices.begin(); }
    auto end() const noexcept { return m_devices.end(); }

    QX_CLASS_LOGGER("ClientConfig.CWakeUpDeviceList")

private:
    std::vector<CWakeUpDevice> m_devices;
};
