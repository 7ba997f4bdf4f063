#include "kestrovaqx/monitoring/MonitorTicker.h"

bool CClockTicker::WaitForTick(std::stop_token stop)
{
    plat::IClock& clock = m_clock ? *m_clock : plat::Clock();
    // Made before the lock is taken: when the stop is already requested the
    // callback runs here at once and takes the mutex itself.
    std::stop_callback wake(stop, [this] {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::uint64_t deadline = clock.Monotonic() + m_period;
    const bool reached = clock.WaitUntil(deadline, lock, m_cv, [&stop] { return stop.stop_requested(); });
    return reached && !stop.stop_requested();
}
