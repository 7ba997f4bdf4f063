#include "platform/base/Clock.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace plat {
namespace {

std::uint64_t ReadClock(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * kTicksPerSecond + static_cast<std::uint64_t>(ts.tv_nsec) / 100;
}

const std::uint64_t g_processStart = ReadClock(CLOCK_MONOTONIC);

SystemClock g_systemClock;
std::atomic<IClock*> g_clock{nullptr};

class SystemRandom final : public IRandom {
public:
    std::uint32_t Next() override
    {
        std::lock_guard lock(m_mutex);
        return m_engine();
    }

private:
    std::mutex m_mutex;
    static std::mt19937 Seeded()
    {
        // A full seed, not one 32-bit draw: stagger offsets of many machines must spread.
        std::random_device device;
        std::seed_seq seq{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937(seq);
    }
    std::mt19937 m_engine = Seeded();
};
std::atomic<IRandom*> g_random{nullptr};

} // namespace

FILETIME SystemClock::Now() const { return ReadClock(CLOCK_REALTIME) + kFileTimeUnixEpoch; }
std::uint64_t SystemClock::Monotonic() const { return ReadClock(CLOCK_MONOTONIC); }
std::uint64_t SystemClock::SinceBoot() const { return ReadClock(CLOCK_BOOTTIME); }
std::uint64_t SystemClock::ProcessAge() const { return ReadClock(CLOCK_MONOTONIC) - g_processStart; }

bool SystemClock::WaitUntil(std::uint64_t deadline, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            const std::function<bool()>& wake) const
{
    for (;;) {
        if (wake && wake()) return false;
        std::uint64_t now = Monotonic();
        if (now >= deadline) return true;
        cv.wait_for(lock, std::chrono::microseconds((deadline - now) / 10 + 1));
    }
}

ManualClock::ManualClock(FILETIME now, std::uint64_t sinceBoot) : m_now(now), m_sinceBoot(sinceBoot) {}

FILETIME ManualClock::Now() const
{
    std::lock_guard l(m_mutex);
    return m_now;
}
std::uint64_t ManualClock::Monotonic() const
{
    std::lock_guard l(m_mutex);
    return m_monotonic;
}
std::uint64_t ManualClock::SinceBoot() const
{
    std::lock_guard l(m_mutex);
    return m_sinceBoot;
}
std::uint64_t ManualClock::ProcessAge() const
{
    std::lock_guard l(m_mutex);
    return m_processAge;
}

bool ManualClock::WaitUntil(std::uint64_t deadline, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            const std::function<bool()>& wake) const
{
    {
        std::lock_guard l(m_mutex);
        m_waiters.push_back(&cv);
    }
    // Counted once registered, so Advance's notice cannot miss a waiter a test saw.
    m_waitsStarted.Increment();
    bool reached = false;
    for (;;) {
        if (wake && wake()) break;
        if (Monotonic() >= deadline) {
            reached = true;
            break;
        }
        // A short real wait bounds the cost of a notification racing the check.
        cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    std::lock_guard l(m_mutex);
    auto it = std::find(m_waiters.begin(), m_waiters.end(), &cv);
    if (it != m_waiters.end()) m_waiters.erase(it);
    return reached;
}

std::uint64_t ManualClock::WaitsStarted() const { return m_waitsStarted.Value(); }

bool ManualClock::AwaitWaitsStarted(std::uint64_t count, std::chrono::milliseconds timeout) const
{
    return m_waitsStarted.AwaitAtLeast(count, timeout);
}

std::size_t ManualClock::Waiting() const
{
    std::lock_guard l(m_mutex);
    return m_waiters.size();
}

void ManualClock::NotifyWaiters()
{
    // Notified under our own mutex, so a waiter cannot leave (and destroy its
    // condition variable) meanwhile. A notification that races a waiter's check
    // is caught by the waiter's short poll.
    std::lock_guard l(m_mutex);
    for (auto* cv : m_waiters) cv->notify_all();
}

void ManualClock::Advance(std::uint64_t ticks)
{
    {
        std::lock_guard l(m_mutex);
        m_now += ticks;
        m_monotonic += ticks;
        m_sinceBoot += ticks;
        m_processAge += ticks;
    }
    NotifyWaiters();
}

void ManualClock::Sleep(std::uint64_t ticks)
{
    {
        std::lock_guard l(m_mutex);
        m_now += ticks;
        m_sinceBoot += ticks;
    }
    NotifyWaiters();
}

void ManualClock::SetNow(FILETIME now)
{
    {
        std::lock_guard l(m_mutex);
        m_now = now;
    }
    NotifyWaiters();
}
void ManualClock::SetSinceBoot(std::uint64_t ticks)
{
    std::lock_guard l(m_mutex);
    m_sinceBoot = ticks;
}
void ManualClock::SetProcessAge(std::uint64_t ticks)
{
    std::lock_guard l(m_mutex);
    m_processAge = ticks;
}

IClock& Clock()
{
    IClock* c = g_clock.load();
    return c ? *c : g_systemClock;
}
void SetClock(IClock* clock) { g_clock.store(clock); }

IRandom& Random()
{
    static SystemRandom systemRandom;
    IRandom* r = g_random.load();
    return r ? *r : systemRandom;
}
void SetRandom(IRandom* random) { g_random.store(random); }

} // namespace plat
