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
    // minutes (capped at the maximum, 0 for none or negative) plus a minute plus
    // a fresh draw from the base delay's range less the draw that placed the
    // previous attempt. Each return then keeps to the client's own slot in its
    // minute (the n-th after the first attempt falls n times the minutes and a
    // minute plus a fresh draw later), so every rejection cycle of a fleet turned
    // away together spreads evenly over one minute. Never earlier than the
    // minutes, and at least the smallest base delay past them.
    std::uint64_t RejectionDelay(std::int32_t rejectMinutes, plat::IRandom& random) noexcept;

    // A completed connection: the next rejection counts from the base delay's
    // slot again, as after a failed attempt.
    void OnConnected() noexcept { m_anchor = m_base; }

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
    // The draw that placed the previous attempt: the base, or the last
    // rejection's draw.
    std::uint32_t m_anchor = m_base;
};
