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

    // 1 to 60 seconds, drawn once per process. A whole fleet loses its server at
    // once when the server restarts: the draw is what spreads the fleet's first
    // attempts, and a minute keeps the busiest second a small share of it.
    static constexpr std::uint32_t kMinBaseMs = 1000;
    static constexpr std::uint32_t kMaxBaseMs = 60000;
    static std::uint32_t DrawBaseDelay(plat::IRandom& random)
    {
        return random.Next() % (kMaxBaseMs - kMinBaseMs + 1) + kMinBaseMs;
    }

    // The delay in milliseconds after an attempt that was not rejected:
    // base * 5^retries, capped at the maximum, the retry count growing only
    // while under it. Every product saturates in 64 bits.
    std::uint64_t NextDelay() noexcept;

    // The delay after a rejection, the retry count unchanged: the server's
    // minutes (capped at the maximum) plus a random part drawn afresh from the
    // base delay's range at every rejection, so that clients the server turned
    // away together spread over a minute again each time instead of keeping the
    // spread of their first return; never earlier than the (capped) minutes. A
    // rejection of 0 or negative minutes waits a freshly drawn base delay, never 0.
    std::uint64_t RejectionDelay(std::int32_t rejectMinutes, plat::IRandom& random) noexcept;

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
