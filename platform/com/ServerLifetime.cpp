#include "platform/com/ServerLifetime.h"

#include <utility>

namespace plat {

CServerLifetime::CServerLifetime(const IClock& clock) : m_clock(clock) {}

CServerLifetime::~CServerLifetime() { StopMonitor(); }

long CServerLifetime::Lock()
{
    long count = 0;
    {
        std::lock_guard lock(m_mutex);
        count = ++m_count;
        ++m_activity;
    }
    m_changed.notify_all();
    return count;
}

long CServerLifetime::Unlock()
{
    long count = 0;
    {
        std::lock_guard lock(m_mutex);
        // An unbalanced unlock must not leave the count below 0, where no later
        // fall would reach 0 again.
        if (m_count > 0) --m_count;
        count = m_count;
        ++m_activity;
    }
    m_changed.notify_all();
    return count;
}

long CServerLifetime::LockCount() const
{
    std::lock_guard lock(m_mutex);
    return m_count;
}

void CServerLifetime::SetTimeout(DWORD milliseconds)
{
    std::lock_guard lock(m_mutex);
    m_timeoutMs = milliseconds;
}

DWORD CServerLifetime::Timeout() const
{
    std::lock_guard lock(m_mutex);
    return m_timeoutMs;
}

bool CServerLifetime::StartMonitor(std::function<void()> onIdle)
{
    std::lock_guard lock(m_mutex);
    if (m_monitor.joinable()) return false;
    m_stop = false;
    m_monitor = std::thread([this, action = std::move(onIdle)]() mutable { Monitor(std::move(action)); });
    return true;
}

void CServerLifetime::StopMonitor() noexcept
{
    std::thread monitor;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        std::swap(monitor, m_monitor);
    }
    m_changed.notify_all();
    if (monitor.joinable()) monitor.join();
}

bool CServerLifetime::IdleActionRan() const
{
    std::lock_guard lock(m_mutex);
    return m_ran;
}

void CServerLifetime::Monitor(std::function<void()> onIdle)
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Asleep while the server is in use.
        m_changed.wait(lock, [&] { return m_stop || m_count == 0; });
        if (m_stop) return;
        const std::uint64_t activity = m_activity;
        const std::uint64_t deadline =
            m_clock.Monotonic() + static_cast<std::uint64_t>(m_timeoutMs) * kTicksPerMillisecond;
        const bool timedOut = m_clock.WaitUntil(deadline, lock, m_changed, [&] {
            m_checks.Increment();
            return m_stop || m_activity != activity;
        });
        if (m_stop) return;
        // Any lock or unlock during the wait starts it over.
        if (!timedOut || m_activity != activity || m_count != 0) continue;
        m_ran = true;
        break;
    }
    lock.unlock();
    if (onIdle) onIdle();
    m_idleDone.Increment();
}

namespace {
std::mutex g_currentMutex;
std::shared_ptr<CServerLifetime> g_current;
} // namespace

std::shared_ptr<CServerLifetime> CurrentServerLifetime()
{
    std::lock_guard lock(g_currentMutex);
    return g_current;
}

void SetServerLifetime(std::shared_ptr<CServerLifetime> lifetime)
{
    std::lock_guard lock(g_currentMutex);
    g_current = std::move(lifetime);
}

CServerLock::CServerLock() : m_lifetime(CurrentServerLifetime())
{
    if (m_lifetime) m_lifetime->Lock();
}

CServerLock::~CServerLock()
{
    if (m_lifetime) m_lifetime->Unlock();
}

} // namespace plat
