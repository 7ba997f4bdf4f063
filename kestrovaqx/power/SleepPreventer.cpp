#include "kestrovaqx/power/SleepPreventer.h"

#include <algorithm>
#include <system_error>

#include "common/ErrorReporting.h"
#include "platform/base/WinError.h"
#include "platform/power/PowerActions.h"

CSleepPreventer::CSleepPreventer(plat::IClock* clock) : m_clock(clock) {}

CSleepPreventer::~CSleepPreventer() { Cancel(); }

plat::IClock& CSleepPreventer::TheClock() const { return m_clock ? *m_clock : plat::Clock(); }

void CSleepPreventer::PreventSleep(std::uint32_t seconds)
{
    CTraceScope trace(u"CVistaPowerSchemeUtils::PreventSleep");
    std::thread finished;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const std::uint64_t until = TheClock().Monotonic() + std::uint64_t(seconds) * plat::kTicksPerSecond;
        m_deadline = std::max(m_deadline, until);
        if (m_running) return; // the running thread sees the later deadline
        finished = std::move(m_thread);
    }
    // A thread that has passed its deadline only has its last call left.
    if (finished.joinable()) finished.join();

    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_running) return;
    try {
        m_thread = std::thread([this] { Run(); });
        m_running = true;
    } catch (const std::system_error& e) {
        ThrowOSErrorA(QX_HERE, plat::Win32FromErrno(e.code().value()), "CreateThread");
    }
}

void CSleepPreventer::Cancel() noexcept
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stop = true;
        thread = std::move(m_thread);
    }
    m_cv.notify_all();
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stop = false;
}

bool CSleepPreventer::IsPreventingSleep() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_running;
}

std::uint64_t CSleepPreventer::Deadline() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_deadline;
}

void CSleepPreventer::Run()
{
    try {
        Log(qxlog::Info(), u"Calling SetThreadExecutionState to prevent sleep.");
        plat::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            while (!m_stop && TheClock().Monotonic() < m_deadline)
                TheClock().WaitUntil(m_deadline, lock, m_cv, [this] { return m_stop; });
            // From here on a new request starts a new thread (after this one ends).
            m_running = false;
        }
        Log(qxlog::Info(), u"Calling SetThreadExecutionState to allow sleep.");
        plat::SetThreadExecutionState(ES_SYSTEM_REQUIRED);
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_running = false;
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_running = false;
    }
}
