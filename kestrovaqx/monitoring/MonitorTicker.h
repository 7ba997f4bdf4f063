#pragma once
// The beat of the monitor's timer thread. The service ticks once a second on the
// clock; tests hand the monitor a ticker they step themselves.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "platform/base/Clock.h"

class IMonitorTicker {
public:
    virtual ~IMonitorTicker() = default;
    // Blocks until the next tick: true. False as soon as a stop is requested.
    virtual bool WaitForTick(std::stop_token stop) = 0;
};

// One tick a period after each call began, on the monotonic clock (a null clock
// means the process-wide one).
class CClockTicker final : public IMonitorTicker {
public:
    explicit CClockTicker(plat::IClock* clock = nullptr, std::uint64_t period = plat::kTicksPerSecond)
        : m_clock(clock), m_period(period)
    {
    }
    bool WaitForTick(std::stop_token stop) override;

private:
    plat::IClock* m_clock;
    std::uint64_t m_period;
    std::mutex m_mutex;
    std::condition_variable m_cv;
};
