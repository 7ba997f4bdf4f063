#pragma once
// Records each device that the wake-up configuration could not set up as an
// exception for the server (codes 21 to 23 by the device's state); successes and
// untouched devices leave no record.
#include <cstdint>

#include "kestrovaqx/config/WakeUpResultLogger.h"

class CEventStore;

class CWakeUpExceptionOutputter final : public IWakeUpResultLoggerInterface {
public:
    explicit CWakeUpExceptionOutputter(CEventStore& store) noexcept : m_store(store) {}

    // Raises what the store raises.
    void LogFailure(const CWakeUpDevice& device) override;
    void LogSuccess(const CWakeUpDevice&) override {}
    void LogUnchanged(const CWakeUpDevice&) override {}

    // 21 for a missing device type, 22 for a power class that is not supported
    // or has no instance for the device, 23 for any other failure.
    static std::int32_t ExceptionCodeFor(WakeUpDeviceState state) noexcept;

private:
    CEventStore& m_store;
};
