#pragma once
// The connection thread's delay between attempts: a base delay growing fivefold
// with each failed attempt up to a maximum, or the minutes a rejecting server
// imposed. Not thread-safe: only the connection thread uses it.
#include <cstdint>

#include "platform/base/Clock.h"

class CReconnectBackoff {
public:
    // baseMs: the base delay; maxSeconds: "MaxReconnectInterval".
    CReconnectBackoff(std::uint32_t baseMs, std::uint32_t maxSeconds) noexcept
        : m_base(baseMs), m_max(static_cast<std::uint64_t>(maxSeconds) * 1000u)
    {
    }

    // 1000 to 5000 milliseconds, drawn once per process.
    static std::uint32_t DrawBaseDelay(plat::IRandom& random) { return random.Next() % 4001u + 1000u; }

    // The delay in milliseconds after an attempt. A rejection gives its minutes
    // (negative ones count as 0) capped at the maximum, the retry count unchanged;
    // otherwise base * 5^retries, capped at the maximum, the retry count growing
    // only while under it. Every product saturates in 64 bits.
    std::uint64_t NextDelay(bool rejected, std::int32_t rejectMinutes) noexcept;

    // While connected: more than one whole minute of connection starts the
    // back-off again from the base. True when it did.
    bool OnConnectedMinutes(std::uint64_t minutes) noexcept;

    std::uint32_t BaseDelay() const noexcept { return m_base; }
    std::uint64_t MaxDelay() const noexcept { return m_max; }
    std::uint32_t RetryCount() const noexcept { return m_retries; }

private:
    std::uint32_t m_base;
    std::uint64_t m_max;
    std::uint32_t m_retries = 0;
};
