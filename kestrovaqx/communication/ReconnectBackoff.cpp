#include "kestrovaqx/communication/ReconnectBackoff.h"

#include <limits>

namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t SaturatingMultiply(std::uint64_t a, std::uint64_t b) noexcept
{
    if (a != 0 && b > kSaturated / a) return kSaturated;
    return a * b;
}

} // namespace

std::uint64_t CReconnectBackoff::NextDelay() noexcept
{
    m_anchor = m_base;
    std::uint64_t delay = m_base;
    for (std::uint32_t i = 0; i < m_retries && delay != kSaturated && delay <= m_max; ++i)
        delay = SaturatingMultiply(delay, 5);
    if (delay > m_max) return m_max;
    ++m_retries;
    return delay;
}

std::uint64_t CReconnectBackoff::RejectionDelay(std::int32_t rejectMinutes, plat::IRandom& random) noexcept
{
    const std::uint32_t drawn = DrawBaseDelay(random);
    // Within the base range the part past the minutes is 1 to 119 s; a base
    // given from outside it could make it 0 or wrap.
    const std::uint64_t slot = std::uint64_t{kMaxBaseMs} + drawn;
    const std::uint64_t spread = slot >= std::uint64_t{m_anchor} + kMinBaseMs ? slot - m_anchor : kMinBaseMs;
    m_anchor = drawn;
    if (rejectMinutes <= 0) return spread;
    const std::uint64_t asked = static_cast<std::uint64_t>(rejectMinutes) * 60000u;
    return (asked > m_max ? m_max : asked) + spread;
}

bool CReconnectBackoff::OnConnectedMinutes(std::uint64_t minutes) noexcept
{
    if (m_retries == 0 || minutes <= 1) return false;
    m_retries = 0;
    return true;
}
