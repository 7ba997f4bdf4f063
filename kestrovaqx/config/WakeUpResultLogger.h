#pragma once
// Receives the results of a wake-up run one device at a time (see
// CWakeUpDeviceList::ReportResults). CWakeUpResultLogger writes them to the log;
// the server communication has its own receiver that records exceptions.
#include "common/QXLog.h"
#include "kestrovaqx/config/WakeUpDevice.h"

class IWakeUpResultLoggerInterface {
public:
    virtual ~IWakeUpResultLoggerInterface() = default;
    // A device that failed, or a placeholder (state NoneFound) for a missing type.
    virtual void LogFailure(const CWakeUpDevice& device) = 0;
    virtual void LogSuccess(const CWakeUpDevice& device) = 0;
    virtual void LogUnchanged(const CWakeUpDevice& device) = 0;
};

class CWakeUpResultLogger final : public IWakeUpResultLoggerInterface {
public:
    void LogFailure(const CWakeUpDevice& device) override;
    void LogSuccess(const CWakeUpDevice& device) override;
    void LogUnchanged(const CWakeUpDevice& device) override;

    // The length (terminator included) of the device names in the log lines.
    static constexpr std::size_t kNameLength = 128;

    // The device list's logger: its results belong with it.
    QX_CLASS_LOGGER("ClientConfig.CWakeUpDeviceList")
};
