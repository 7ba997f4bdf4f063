#include "kestrovaqx/config/WakeUpResultLogger.h"

void CWakeUpResultLogger::LogFailure(const CWakeUpDevice& device)
{
    if (device.State == WakeUpDeviceState::NoneFound) {
        Log(qxlog::Error(), u"No {0:%s} were found via WMI.", WakeUpDeviceTypePluralName(device.DeviceType));
        return;
    }
    Log(qxlog::Warn(), u"Device does not appear to support wake-up configuration: {0:%s} (Error={1:%i}).",
        device.GetDescriptiveName(kNameLength), static_cast<std::int32_t>(device.State));
}

void CWakeUpResultLogger::LogSuccess(const CWakeUpDevice& device)
{
    if (device.ViaSession) {
        Log(qxlog::Warn(), u"Successfully set wake-up configuration using KestrovaSession for: {0:%s}.",
            device.GetDescriptiveName(kNameLength));
    } else {
        Log(qxlog::Info(), u"Successfully set wake-up configuration for: {0:%s}.", device.GetDescriptiveName(kNameLength));
    }
}

void CWakeUpResultLogger::LogUnchanged(const CWakeUpDevice& device)
{
    Log(qxlog::Info(), u"Did not change wake-up configuration for: {0:%s}.", device.GetDescriptiveName(kNameLength));
}
