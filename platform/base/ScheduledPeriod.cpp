#include "platform/base/ScheduledPeriod.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace plat {

std::chrono::milliseconds ScheduledPeriod(std::chrono::milliseconds period)
{
    const char* text = std::getenv(kTestMinuteVariable);
    if (text == nullptr || *text == '\0') return period;
    char* end = nullptr;
    errno = 0;
    const long long minute = std::strtoll(text, &end, 10);
    // Only ever shorter, and never so short that a schedule turns into a spin.
    if (errno != 0 || *end != '\0' || minute < 1000 || minute >= 60000) return period;
    const std::int64_t scaled = static_cast<std::int64_t>(period.count()) * minute / 60000;
    return std::chrono::milliseconds(std::max<std::int64_t>(scaled, period.count() > 0 ? 1 : 0));
}

std::int64_t ScheduledSeconds(std::int64_t seconds)
{
    const auto scaled = ScheduledPeriod(std::chrono::seconds(seconds));
    return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(scaled).count(), seconds > 0 ? 1 : 0);
}

} // namespace plat
