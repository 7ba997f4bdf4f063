#pragma once
// Keeps the machine awake until a deadline. One thread at most: a request while
// it runs only moves the deadline out (never in), so the machine stays awake
// until the longest request ends; Cancel ends it at once (the service calls it
// when it stops) and the destructor does the same. The thread asks the system to
// stay awake when it starts and lets it sleep again when it ends.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/QXLog.h"
#include "platform/base/Clock.h"

class CSleepPreventer {
    QX_CLASS_LOGGER("OSPowerUtils.VistaPowerSchemeUtils")
public:
    // A null clock means the process clock (plat::Clock()) at each use.
    explicit CSleepPreventer(plat::IClock* clock = nullptr);
    ~CSleepPreventer();
    CSleepPreventer(const CSleepPreventer&) = delete;
    CSleepPreventer& operator=(const CSleepPreventer&) = delete;

    // Keeps the machine awake for at least the seconds from now. Raises an OS
    // error naming "CreateThread" when the thread cannot be started.
    void PreventSleep(std::uint32_t seconds);
    // Ends the keep-awake period and waits for the thread to finish.
    void Cancel() noexcept;

    bool IsPreventingSleep() const;
    // The monotonic time (plat::IClock ticks) the machine is kept awake until.
    std::uint64_t Deadline() const;

private:
    plat::IClock& TheClock() const;
    void Run();

    plat::IClock* const m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_running = false;
    bool m_stop = false;
    std::uint64_t m_deadline = 0;
    std::thread m_thread;
};
