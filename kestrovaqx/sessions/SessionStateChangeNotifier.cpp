#include "kestrovaqx/sessions/SessionStateChangeNotifier.h"

#include "common/ErrorReporting.h"

CSessionStateChangeNotifier::CSessionStateChangeNotifier(plat::IClock& clock, std::chrono::milliseconds timeout)
    : m_clock(clock), m_timeout(timeout)
{
}

void CSessionStateChangeNotifier::NotifyAndWait(IStateChangeInstance* instance,
                                                const std::vector<std::shared_ptr<ISessionStateChangeAgent>>& agents)
{
    {
        std::lock_guard lock(m_mutex);
        if (instance == nullptr) ThrowSanityFailureA(QX_HERE, "Passed NULL pointer to NotifyStateChange.");
        if (m_running) ThrowSanityFailureA(QX_HERE, "NotifySessions already in progress");
        m_running = true;
        m_pending.clear();
    }
    // The deadline counts from the start of the pass, so agents slow to take
    // the instance shorten the wait rather than lengthen it.
    const std::uint64_t deadline =
        m_clock.Monotonic() + static_cast<std::uint64_t>(m_timeout.count()) * plat::kTicksPerMillisecond;
    try {
        for (const auto& agent : agents) {
            const std::uint32_t id = agent->SessionId();
            {
                // Waited for before the call, so a completion made during it counts.
                std::lock_guard lock(m_mutex);
                m_pending.insert(id);
            }
            const HRESULT hr = agent->OnStateChange(instance);
            if (FAILED(hr)) {
                Log(qxlog::Warn(), u"Session {0:%u} did not take the state change, hr={1:%d}; it is not waited for.",
                    id, hr);
                std::lock_guard lock(m_mutex);
                m_pending.erase(id);
            }
        }
        std::unique_lock lock(m_mutex);
        if (!m_pending.empty()) {
            m_clock.WaitUntil(deadline, lock, m_cv, [this] { return m_pending.empty(); });
        }
        for (std::uint32_t id : m_pending) {
            Log(qxlog::Warn(), u"Session {0:%u} did not finish its state-change scripts in time; it does not veto.", id);
        }
        m_pending.clear();
        m_running = false;
    } catch (...) {
        EndPass();
        throw;
    }
}

void CSessionStateChangeNotifier::EndPass()
{
    std::lock_guard lock(m_mutex);
    m_pending.clear();
    m_running = false;
}

void CSessionStateChangeNotifier::SetSessionStateChangeComplete(std::uint32_t sessionId)
{
    std::lock_guard lock(m_mutex);
    if (!m_running) {
        Log(qxlog::Error(), u"SetSessionStateChangeComplete called while wait thread was not running");
        return;
    }
    if (m_pending.erase(sessionId) == 0) {
        Log(qxlog::Error(), u"SetSessionStateChangeComplete called while an invalid session id of {0:%i}", sessionId);
        return;
    }
    m_cv.notify_all();
}
