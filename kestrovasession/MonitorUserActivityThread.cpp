#include "kestrovasession/MonitorUserActivityThread.h"

#include "common/ErrorReporting.h"
#include "platform/base/ScheduledPeriod.h"

CMonitorUserActivityThread::CMonitorUserActivityThread(const plat::IClock& clock, LastInputReader lastInput,
                                                       LostHandler lost)
    : m_clock(clock), m_lastInput(std::move(lastInput)), m_lost(std::move(lost))
{
}

CMonitorUserActivityThread::~CMonitorUserActivityThread()
{
    Stop();
    SetSessionNotify(nullptr);
}

void CMonitorUserActivityThread::Start()
{
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable()) return;
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
}

void CMonitorUserActivityThread::Stop() noexcept
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void CMonitorUserActivityThread::SetSessionNotify(ISessionNotify* notify)
{
    CComPtr<ISessionNotify> replaced(notify);
    {
        std::lock_guard lock(m_mutex);
        std::swap(replaced, m_notify);
    }
}

void CMonitorUserActivityThread::DropSessionNotify(ISessionNotify* notify)
{
    CComPtr<ISessionNotify> dropped;
    std::lock_guard lock(m_mutex);
    if (notify != nullptr && m_notify.Get() == notify) std::swap(dropped, m_notify);
}

std::uint64_t CMonitorUserActivityThread::Polls() const
{
    std::lock_guard lock(m_mutex);
    return m_polls;
}

void CMonitorUserActivityThread::Poll()
{
    DWORD tick = 0;
    CComPtr<ISessionNotify> notify;
    const bool read = m_lastInput(&tick);
    {
        std::lock_guard lock(m_mutex);
        ++m_polls;
        if (!read) {
            Log(qxlog::Error(), u"User input monitoring failed.");
            return;
        }
        if (tick == m_last) return;
        m_last = tick;
        notify = m_notify;
    }
    if (!notify) return;
    const HRESULT hr = notify->OnUserActivity();
    if (FAILED(hr)) {
        LogHResult(QX_HERE, hr, u"OnUserActivity failed.");
        if (m_lost) m_lost(notify.Get(), hr);
    }
}

void CMonitorUserActivityThread::Run()
{
    try {
        for (;;) {
            {
                std::unique_lock lock(m_mutex);
                // A test root's poll comes as much sooner as its minute is shorter.
                const auto poll = plat::ScheduledPeriod(std::chrono::milliseconds(kPollTicks / plat::kTicksPerMillisecond));
                const std::uint64_t due =
                    m_clock.Monotonic() + static_cast<std::uint64_t>(poll.count()) * plat::kTicksPerMillisecond;
                m_clock.WaitUntil(due, lock, m_wake, [this] { return m_stop; });
                if (m_stop) return;
            }
            Poll();
        }
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"The user-activity poller ended.");
    }
}
