#include "kestrovaqx/power/NarcolepsyPreventor.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "common/ErrorReporting.h"
#include "kestrovaqx/power/PowerSchemeValues.h"
#include "platform/base/WinError.h"
#include "platform/power/PowerActions.h"

namespace {

constexpr std::uint64_t kStepSeconds = 30;
// Reads of the scheme after this many seconds are not made.
constexpr std::uint64_t kLastSchemeRead = 180;

} // namespace

CNarcolepsyPreventor::CNarcolepsyPreventor(plat::IClock* clock) : m_clock(clock) {}

CNarcolepsyPreventor::~CNarcolepsyPreventor() { Cancel(); }

plat::IClock& CNarcolepsyPreventor::TheClock() const { return m_clock ? *m_clock : plat::Clock(); }

void CNarcolepsyPreventor::Start(std::uint32_t minutes) noexcept
{
    std::uint32_t idle = 0;
    if (!m_running.compare_exchange_strong(idle, 1)) {
        Log(qxlog::Info(), u"Not spawing a narcolepsy prevention thread since one is already active.");
        return;
    }
    std::thread finished;
    {
        std::lock_guard lock(m_mutex);
        finished = std::move(m_thread);
    }
    // A thread that gave up the mark has only its return left.
    if (finished.joinable()) finished.join();

    std::lock_guard lock(m_mutex);
    m_fallbackMinutes = minutes;
    m_stop = false;
    try {
        m_thread = std::thread([this] { EnforceInsomnia(); });
    } catch (const std::system_error& e) {
        LogOSError(QX_HERE, plat::Win32FromErrno(e.code().value()),
                   u"Failed to start the thread for preventing narcolepsy.");
        m_running = 0;
        return;
    }
    Log(qxlog::Info(), u"Successfully created the thread for preventing narcolepsy.");
}

void CNarcolepsyPreventor::Cancel() noexcept
{
    std::thread thread;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        thread = std::move(m_thread);
    }
    m_cv.notify_all();
    if (thread.joinable()) thread.join();
}

void CNarcolepsyPreventor::EnforceInsomnia() noexcept
{
    try {
        std::uint64_t elapsed = 0;
        std::uint64_t runLength = 0;
        std::uint64_t fallback;
        {
            std::lock_guard lock(m_mutex);
            fallback = std::min<std::uint64_t>(std::uint64_t(m_fallbackMinutes) * 60,
                                               std::numeric_limits<std::uint32_t>::max());
        }
        for (;;) {
            Log(qxlog::Info(), u"Calling SetThreadExecutionState to prevent narcolepsy.");
            // Without ES_CONTINUOUS: each call resets the system's idle timer once.
            if (plat::SetThreadExecutionState(ES_SYSTEM_REQUIRED) == 0) {
                Log(qxlog::Error(), u"Call to SetThreadExecutionState failed.");
                break;
            }
            {
                std::unique_lock lock(m_mutex);
                const std::uint64_t until = TheClock().Monotonic() + kStepSeconds * plat::kTicksPerSecond;
                TheClock().WaitUntil(until, lock, m_cv, [this] { return m_stop; });
                if (m_stop) break;
            }
            elapsed += kStepSeconds;
            if (elapsed <= kLastSchemeRead) {
                try {
                    CPowerSchemeValues current;
                    current.GetCurrentValues();
                    // Compared unsigned: "never" (-1) keeps the PC awake the longest.
                    const std::uint64_t length =
                        current.StandbyAfter == 0 ? fallback : static_cast<std::uint32_t>(current.StandbyAfter);
                    if (length > runLength) {
                        runLength = length;
                        Log(qxlog::Info(),
                            u"Based on the Windows suspend timeout, the length of time for the narcolepsy thread has "
                            u"been updated to {0:%u} seconds.",
                            static_cast<std::uint32_t>(runLength));
                    }
                } catch (const std::exception& e) {
                    // The run goes on with the length it has.
                    LogCaughtException(QX_HERE, &e);
                }
            }
            if (elapsed >= runLength) break;
        }
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e);
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr);
    }
    m_running = 0;
    m_runsEnded.Increment();
}
