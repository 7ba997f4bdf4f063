#pragma once
// Every clock the system reads. Production code asks the process-wide clock (or a
// clock handed to its constructor); tests install a ManualClock and step it, so
// nothing time-based ever waits on the wall clock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/base/AwaitableCounter.h"
#include "platform/base/HangGuard.h"
#include "platform/base/WinTypes.h"

namespace plat {

// 100-ns ticks between 1601-01-01 and 1970-01-01.
inline constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
inline constexpr std::uint64_t kTicksPerSecond = 10000000ull;
inline constexpr std::uint64_t kTicksPerMillisecond = 10000ull;

constexpr FILETIME FileTimeFromUnixSeconds(std::int64_t seconds) noexcept
{
    return static_cast<FILETIME>(seconds * static_cast<std::int64_t>(kTicksPerSecond) +
                                 static_cast<std::int64_t>(kFileTimeUnixEpoch));
}
constexpr std::int64_t UnixSecondsFromFileTime(FILETIME ft) noexcept
{
    // Floor division, so times before 1970 stay consistent.
    auto t = static_cast<std::int64_t>(ft) - static_cast<std::int64_t>(kFileTimeUnixEpoch);
    auto s = t / static_cast<std::int64_t>(kTicksPerSecond);
    return (t % static_cast<std::int64_t>(kTicksPerSecond) < 0) ? s - 1 : s;
}

class IClock {
public:
    virtual ~IClock() = default;
    // Wall time, UTC.
    virtual FILETIME Now() const = 0;
    // A monotonic count of 100-ns ticks that stops while the machine sleeps.
    virtual std::uint64_t Monotonic() const = 0;
    // 100-ns ticks since the machine started, sleep included.
    virtual std::uint64_t SinceBoot() const = 0;
    // 100-ns ticks since this process started.
    virtual std::uint64_t ProcessAge() const = 0;

    // Blocks (releasing the caller's lock while it waits) until Monotonic() has
    // reached the deadline or wake() returns true; the caller notifies cv when
    // what wake() tests changes. Returns true when the deadline was reached. The ManualClock returns as soon as a test has
    // advanced it far enough; the system clock sleeps.
    virtual bool WaitUntil(std::uint64_t monotonicDeadline, std::unique_lock<std::mutex>& lock,
                           std::condition_variable& cv, const std::function<bool()>& wake) const = 0;

    std::int64_t NowUnixSeconds() const { return UnixSecondsFromFileTime(Now()); }
};

class SystemClock final : public IClock {
public:
    FILETIME Now() const override;
    std::uint64_t Monotonic() const override;
    std::uint64_t SinceBoot() const override;
    std::uint64_t ProcessAge() const override;
    bool WaitUntil(std::uint64_t monotonicDeadline, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   const std::function<bool()>& wake) const override;
};

// A clock that moves only when a test says so. Threads waiting through WaitUntil
// wake when Advance passes their deadline.
class ManualClock final : public IClock {
public:
    explicit ManualClock(FILETIME now = FileTimeFromUnixSeconds(1767225600) /* 2026-01-01 */,
                         std::uint64_t sinceBoot = 3600 * kTicksPerSecond);
    FILETIME Now() const override;
    std::uint64_t Monotonic() const override;
    std::uint64_t SinceBoot() const override;
    std::uint64_t ProcessAge() const override;
    bool WaitUntil(std::uint64_t monotonicDeadline, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   const std::function<bool()>& wake) const override;

    // Moves every clock forward by the ticks (a running machine).
    void Advance(std::uint64_t ticks);
    void AdvanceSeconds(std::uint64_t seconds) { Advance(seconds * kTicksPerSecond); }
    // Moves the wall clock and the time since boot but not the monotonic clock
    // (the machine slept).
    void Sleep(std::uint64_t ticks);
    void SetNow(FILETIME now);
    void SetSinceBoot(std::uint64_t ticks);
    void SetProcessAge(std::uint64_t ticks);

    // How many waits through WaitUntil have begun so far. A waiter counts once it
    // is registered for Advance's notice, so a test that sees the count rise may
    // move the clock without racing the thread it steps.
    std::uint64_t WaitsStarted() const;
    // Blocks until WaitsStarted() reaches the count; false after the real time-out
    // (a thread that never reached its wait).
    bool AwaitWaitsStarted(std::uint64_t count, std::chrono::milliseconds timeout = plat::testing::kHangGuard) const;
    // Threads inside WaitUntil right now.
    std::size_t Waiting() const;

private:
    void NotifyWaiters();

    mutable std::mutex m_mutex;
    FILETIME m_now;
    std::uint64_t m_monotonic = 1000 * kTicksPerSecond;
    std::uint64_t m_sinceBoot;
    std::uint64_t m_processAge = 0;
    mutable std::vector<std::condition_variable*> m_waiters;
    mutable AwaitableCounter m_waitsStarted;
};

// The process-wide clock: the system clock unless a test installed another.
IClock& Clock();
// Installs a clock for the whole process (nullptr restores the system clock).
// The caller keeps it alive while it is installed.
void SetClock(IClock* clock);

// Random numbers for the system (stagger offsets, ids): a process-wide source that
// tests can replace with a fixed sequence.
class IRandom {
public:
    virtual ~IRandom() = default;
    virtual std::uint32_t Next() = 0;
};
IRandom& Random();
void SetRandom(IRandom* random);

} // namespace plat
