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

std::uint64_t CReconnectBackoff::NextDelay(bool rejected, std::int32_t rejectMinutes) noexcept
{
    if (rejected) {
        const std::uint64_t minutes = rejectMinutes > 0 ? static_cast<std::uint64_t>(rejectMinutes) : 0;
        const std::uint64_t delay = minutes * 60000u;
        return delay > m_max ? m_max : delay;
    }
    std::uint64_t delay = m_base;
    for (std::uint32_t i = 0; i < m_retries && delay != kSaturated && delay <= m_max; ++i)
        delay = SaturatingMultiply(delay, 5);
    if (delay > m_max) return m_max;
    ++m_retries;
    return delay;
}

bool CReconnectBackoff::OnConnectedMinutes(std::uint64_t minutes) noexcept
{
    if (m_retries == 0 || minutes <= 1) return false;
    m_retries = 0;
    return true;
}
