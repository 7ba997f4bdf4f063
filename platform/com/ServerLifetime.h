#pragma once
// The lock count of a local server and its shutdown monitor. The server's module
// takes one lock of its own and every object it serves adds one; when the count
// falls to 0 the monitor waits for the shutdown time-out without new activity,
// then runs the server's idle action once (a local server posts WM_QUIT to its
// main thread). A lock taken during that wait cancels it, and the next fall to 0
// waits afresh.
//
// Objects reach the lifetime of their process through CServerLock, which keeps
// the lifetime it locked: an object that outlives its module (a test's, or a
// caller's reference) still unlocks the count it raised.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/AwaitableCounter.h"
#include "platform/base/Clock.h"
#include "platform/base/WinTypes.h"

namespace plat {

class CServerLifetime {
public:
    // The time-out a server starts with.
    static constexpr DWORD kDefaultTimeoutMs = 5000;

    explicit CServerLifetime(const IClock& clock = Clock());
    ~CServerLifetime();
    CServerLifetime(const CServerLifetime&) = delete;
    CServerLifetime& operator=(const CServerLifetime&) = delete;

    // The new count.
    long Lock();
    long Unlock();
    long LockCount() const;

    // Milliseconds without activity at count 0 before the idle action (the
    // shutdown is always delayed); a running wait keeps the time-out it started
    // with.
    void SetTimeout(DWORD milliseconds);
    DWORD Timeout() const;

    // Starts the monitor thread; the action runs on it, once. False when a
    // monitor runs already.
    bool StartMonitor(std::function<void()> onIdle);
    // Stops and joins the monitor (the action does not run). Safe to repeat.
    void StopMonitor() noexcept;
    bool IdleActionRan() const;

    // Blocks until the idle action has returned; false after the real time-out.
    bool AwaitIdleAction(std::chrono::milliseconds timeout) const { return m_idleDone.AwaitAtLeast(1, timeout); }
    // Raised each time the monitor, waiting out the time-out, looks at the clock
    // and the activity: a test that saw it rise twice after moving its clock
    // knows the monitor has seen the new time and still waits.
    const AwaitableCounter& TimeoutChecks() const noexcept { return m_checks; }

private:
    void Monitor(std::function<void()> onIdle);

    const IClock& m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    long m_count = 0;
    std::uint64_t m_activity = 0; // raised by every lock, so a lock and unlock during a wait still count
    DWORD m_timeoutMs = kDefaultTimeoutMs;
    bool m_stop = false;
    bool m_ran = false;
    std::thread m_monitor;
    AwaitableCounter m_checks;
    AwaitableCounter m_idleDone;
};

// The lifetime of this process's server: the one a module installed, or none.
std::shared_ptr<CServerLifetime> CurrentServerLifetime();
// Installs the process's lifetime (null removes it). Objects made before keep
// the one they locked.
void SetServerLifetime(std::shared_ptr<CServerLifetime> lifetime);

// One lock on the process's server for as long as it lives (a member of a
// served object). Without an installed lifetime it holds nothing.
class CServerLock {
public:
    CServerLock();
    ~CServerLock();
    CServerLock(const CServerLock&) = delete;
    CServerLock& operator=(const CServerLock&) = delete;

private:
    std::shared_ptr<CServerLifetime> m_lifetime;
};

} // namespace plat
