#pragma once
// Keeps the PC awake for a while after it has woken, so that whatever woke it
// (a wake timer, the server) has time to act before the system's idle timer
// sends it back to sleep. One thread at most: it resets the system's idle timer
// every 30 seconds for as long as the active scheme's standby time-out (or,
// when that is "never", the minutes Start was given), as the scheme reads in
// the first three minutes. Cancel and the destructor end the thread at once and
// join it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/QXLog.h"
#include "platform/base/AwaitableCounter.h"
#include "platform/base/Clock.h"

class CNarcolepsyPreventor {
    QX_CLASS_LOGGER("OSPowerUtils.NarcolepsyPreventor")
public:
    // A null clock means the process clock (plat::Clock()) at each use.
    explicit CNarcolepsyPreventor(plat::IClock* clock = nullptr);
    ~CNarcolepsyPreventor();
    CNarcolepsyPreventor(const CNarcolepsyPreventor&) = delete;
    CNarcolepsyPreventor& operator=(const CNarcolepsyPreventor&) = delete;

    // Starts the keep-awake thread unless one runs; minutes is the length when
    // the scheme never sends the PC to sleep. Raises nothing.
    void Start(std::uint32_t minutes) noexcept;
    // Ends a running thread and waits for it.
    void Cancel() noexcept;
    bool IsRunning() const noexcept { return m_running.load() != 0; }

    // Threads that have ended, for tests.
    const plat::AwaitableCounter& RunsEnded() const noexcept { return m_runsEnded; }

private:
    plat::IClock& TheClock() const;
    void EnforceInsomnia() noexcept;

    plat::IClock* const m_clock;
    std::atomic<std::uint32_t> m_running{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint32_t m_fallbackMinutes = 30;
    bool m_stop = false;
    std::thread m_thread;
    plat::AwaitableCounter m_runsEnded;
};
