#include "kestrovaqx/config/WakeUpDeviceList.h"

#include <algorithm>

#include "common/ErrorReporting.h"

namespace {

// The types every PC should have, in the order their absence is reported.
struct Expected {
    WakeUpDeviceType type;
    std::u16string_view missingText;
};
constexpr Expected kExpectedTypes[] = {
    {WakeUpDeviceType::Keyboards, u"No keyboards found"},
    {WakeUpDeviceType::Mice, u"No mice found"},
    {WakeUpDeviceType::NetworkCards, u"No network cards found"},
};

} // namespace

void CWakeUpDeviceList::Append(const CWakeUpDeviceList& other)
{
    // A copy first: other may be this list.
    const std::vector<CWakeUpDevice> added = other.m_devices;
    m_devices.insert(m_devices.end(), added.begin(), added.end());
}

bool CWakeUpDeviceList::HasType(WakeUpDeviceType type) const noexcept
{
    return std::any_of(m_devices.begin(), m_devices.end(), [type](const CWakeUpDevice& d) { return d.DeviceType == type; });
}

void CWakeUpDeviceList::SetAllStates(WakeUpDeviceState state) noexcept
{
    for (CWakeUpDevice& d : m_devices) d.State = state;
}

bool CWakeUpDeviceList::HasFailures() const
{
    for (const auto& expected : kExpectedTypes) {
        if (!HasType(expected.type)) return true;
    }
    return std::any_of(m_devices.begin(), m_devices.end(), [](const CWakeUpDevice& d) { return IsWakeUpFailure(d.State); });
}

void CWakeUpDeviceList::ClearSessionSuccesses(const std::set<std::u16string>& deviceIds)
{
    CTraceScope trace(u"CWakeUpDeviceList::ClearSessionSuccesses");
    auto find = [this](const std::u16string& id) {
        return std::find_if(m_devices.begin(), m_devices.end(), [&id](const CWakeUpDevice& d) { return d.DeviceId == id; });
    };
    for (const std::u16string& id : deviceIds) {
        if (find(id) == m_devices.end()) ThrowSanityFailure(QX_HERE, u"Invalid device ID of {0:%s}.", id);
    }
    for (const std::u16string& id : deviceIds) {
        CWakeUpDevice& device = *find(id);
        if (device.State == WakeUpDeviceState::Configured) continue;
        device.State = WakeUpDeviceState::Configured;
        device.ViaSession = true;
    }
}

void CWakeUpDeviceList::ReportResults(IWakeUpResultLoggerInterface& logger) const
{
    CTraceScope trace(u"CWakeUpDeviceList::ReportResults");
    for (const auto& expected : kExpectedTypes) {
        if (HasType(expected.type)) continue;
        CWakeUpDevice placeholder;
        placeholder.DeviceType = expected.type;
        placeholder.State = WakeUpDeviceState::NoneFound;
        logger.LogFailure(placeholder);
    }
    for (const CWakeUpDevice& device : m_devices) {
        if (device.State == WakeUpDeviceState::Unchanged)
            logger.LogUnchanged(device);
        else if (device.State == WakeUpDeviceState::Configured)
            logger.LogSuccess(device);
        else
            logger.LogFailure(device);
    }
}

void CWakeUpDeviceList::LogResults() const
{
    CWakeUpResultLogger logger;
    ReportResults(logger);
}

std::u16string CWakeUpDeviceList::GetFailureSummary() const
{
    std::u16string failed;
    for (const CWakeUpDevice& device : m_devices) {
        if (!IsWakeUpFailure(device.State)) continue;
        failed += failed.empty() ? u"Failed to configure: " : u"; ";
        failed += WakeUpDeviceTypeSingularName(device.DeviceType);
    }
    std::u16string summary = failed;
    for (const auto& expected : kExpectedTypes) {
        if (HasType(expected.type)) continue;
        if (!summary.empty()) summary += u"; ";
        summary += expected.missingText;
    }
    return summary;
}
