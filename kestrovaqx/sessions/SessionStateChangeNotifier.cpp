#include "kestrovaqx/sessions/SessionStateChangeNotifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/ErrorReporting.h"
#include "platform/files/UniqueFd.h"

CSessionStateChangeNotifier::CSessionStateChangeNotifier(plat::IClock& clock, std::chrono::milliseconds timeout)
    : m_clock(clock), m_timeout(timeout)
{
}

std::vector<std::uint32_t>
CSessionStateChangeNotifier::NotifyAndWait(IStateChangeInstance* instance,
                                           const std::vector<std::shared_ptr<ISessionStateChangeAgent>>& agents)
{
    Begin(instance);
    try {
        for (const auto& agent : agents) Offer(*agent, instance);
    } catch (...) {
        EndPass();
        throw;
    }
    return Wait(m_timeout);
}

void CSessionStateChangeNotifier::Begin(IStateChangeInstance* instance)
{
    std::lock_guard lock(m_mutex);
    if (instance == nullptr) ThrowSanityFailureA(QX_HERE, "Passed NULL pointer to NotifyStateChange.");
    if (m_running) ThrowSanityFailureA(QX_HERE, "NotifySessions already in progress");
    m_running = true;
    m_pending.clear();
    m_processes.clear();
    // The deadline counts from the start of the pass, so agents slow to take
    // the instance shorten the wait rather than lengthen it.
    m_deadline = m_clock.Monotonic();
}

HRESULT CSessionStateChangeNotifier::Offer(ISessionStateChangeAgent& agent, IStateChangeInstance* instance)
{
    const std::uint32_t id = agent.SessionId();
    {
        // Waited for before the call, so a completion made during it counts.
        std::lock_guard lock(m_mutex);
        m_pending.insert(id);
    }
    const HRESULT hr = agent.OnStateChange(instance);
    std::lock_guard lock(m_mutex);
    if (FAILED(hr)) {
        Log(qxlog::Warn(), u"Session {0:%u} did not take the state change, hr=0x{1:%x}; it is not waited for.", id,
            static_cast<std::uint32_t>(hr));
        m_pending.erase(id);
    } else if (agent.ProcessId() > 0 && m_pending.contains(id)) {
        m_processes[id] = agent.ProcessId();
    }
    return hr;
}

namespace {

int OpenAgentPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

} // namespace

void CSessionStateChangeNotifier::WatchProcesses(int stopFd, std::vector<std::pair<std::uint32_t, int>> watched)
{
    std::vector<pollfd> fds;
    fds.push_back({stopFd, POLLIN, 0});
    for (const auto& [id, fd] : watched) fds.push_back({fd, POLLIN, 0});
    for (;;) {
        const int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[0].revents != 0) return;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            const std::uint32_t id = watched[i - 1].first;
            fds[i].fd = -1; // poll skips it from now on
            std::lock_guard lock(m_mutex);
            if (m_pending.erase(id) != 0) {
                Log(qxlog::Warn(), u"The agent of session {0:%u} ended during the state change; its scripts are over.", id);
                m_cv.notify_all();
            }
        }
    }
}

std::vector<std::uint32_t> CSessionStateChangeNotifier::Wait(std::chrono::milliseconds timeout)
{
    std::vector<plat::files::UniqueFd> pidfds;
    std::vector<std::pair<std::uint32_t, int>> watched;
    std::uint64_t deadline = 0;
    {
        std::lock_guard lock(m_mutex);
        deadline = m_deadline + static_cast<std::uint64_t>(timeout.count()) * plat::kTicksPerMillisecond;
        for (const auto& [id, pid] : m_processes) {
            plat::files::UniqueFd fd(OpenAgentPidfd(pid));
            if (fd.Get() < 0) {
                // Gone before it could be watched: nothing of it is left to wait for.
                if (m_pending.erase(id) != 0)
                    Log(qxlog::Warn(), u"The agent of session {0:%u} ended during the state change; its scripts are over.", id);
                continue;
            }
            watched.emplace_back(id, fd.Get());
            pidfds.push_back(std::move(fd));
        }
    }
    plat::files::UniqueFd stop;
    std::thread watcher;
    if (!watched.empty()) {
        stop = plat::files::UniqueFd(::eventfd(0, EFD_CLOEXEC));
        if (stop.Get() >= 0) watcher = std::thread([this, fd = stop.Get(), watched] { WatchProcesses(fd, watched); });
    }
    std::vector<std::uint32_t> silent;
    {
        std::unique_lock lock(m_mutex);
        if (!m_pending.empty()) m_clock.WaitUntil(deadline, lock, m_cv, [this] { return m_pending.empty(); });
        silent.assign(m_pending.begin(), m_pending.end());
        m_pending.clear();
        m_processes.clear();
        m_running = false;
    }
    if (watcher.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stop.Get(), &one, sizeof one);
        watcher.join();
    }
    for (std::uint32_t id : silent)
        Log(qxlog::Warn(), u"Session {0:%u} did not finish its state-change scripts in time.", id);
    return silent;
}

void CSessionStateChangeNotifier::EndPass()
{
    std::lock_guard lock(m_mutex);
    m_pending.clear();
    m_processes.clear();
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
