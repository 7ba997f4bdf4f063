#include "kestrovaqx/sessions/SessionAgentLauncher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/ErrorReporting.h"
#include "kestrovaqx/sessions/SessionEvent.h"
#include "kestrovaqx/sessions/launcher/LaunchRequest.h"
#include "platform/base/ScheduledPeriod.h"
#include "platform/base/Text.h"
#include "platform/files/TrustedFile.h"
#include "platform/identity/LaunchRecord.h"
#include "platform/nls/Resources.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/sync/Sync.h"

namespace {

std::string BesideThisProgram()
{
    std::u16string self;
    if (plat::GetModuleFileName(plat::GetProgramModule(), self) == 0) return {};
    const auto slash = self.rfind(u'/');
    if (slash == std::u16string::npos) return {};
    return plat::Utf16ToUtf8(self.substr(0, slash + 1) + u"KestrovaLaunch");
}

// The agent's one-per-session mutex (kestrovasession/KestrovaSessionModule.h).
constexpr char16_t kAgentMutex[] = u"KestrovaSession";

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The epoll key of the stop's eventfd; the agents' pidfds carry their pids.
constexpr std::uint64_t kStopKey = ~std::uint64_t{0};

} // namespace

CSessionAgentLauncher::CSessionAgentLauncher(std::string launcherPath)
    : m_launcherPath(launcherPath.empty() ? BesideThisProgram() : std::move(launcherPath)),
      m_epoll(::epoll_create1(EPOLL_CLOEXEC)),
      m_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    DWORD error = ERROR_SUCCESS;
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.u64 = kStopKey;
    if (m_epoll.Get() < 0 || m_stop.Get() < 0 || ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_stop.Get(), &stop) != 0) {
        error = plat::Win32FromErrno(errno);
    } else {
        try {
            m_reaper = std::thread([this] { ReapingThread(); });
        } catch (const std::system_error& e) {
            error = plat::Win32FromErrno(e.code().value());
        }
    }
    if (error != ERROR_SUCCESS) {
        // The refreshes still collect them.
        LogOSError(QX_HERE, error, u"Cannot watch the session agents to reap them as they end.");
        m_epoll.Reset();
    }
}

CSessionAgentLauncher::~CSessionAgentLauncher()
{
    if (m_reaper.joinable()) {
        const std::uint64_t one = 1;
        ssize_t n;
        do {
            n = ::write(m_stop.Get(), &one, sizeof one);
        } while (n < 0 && errno == EINTR);
        m_reaper.join();
    }
}

void CSessionAgentLauncher::ReapingThread()
{
    epoll_event events[64];
    for (;;) {
        const int n = ::epoll_wait(m_epoll.Get(), events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            LogOSError(QX_HERE, plat::Win32FromErrno(errno), u"Waiting for the session agents to end failed.");
            return;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kStopKey) return;
            const auto pid = static_cast<pid_t>(events[i].data.u64);
            std::lock_guard lock(m_mutex);
            // Reaped meanwhile by a refresh, whose pid may already be a new agent's:
            // that one is taken only once it has ended too.
            auto it = m_agents.find(pid);
            if (it != m_agents.end()) ReapIfEndedLocked(it);
        }
    }
}

bool CSessionAgentLauncher::ReapIfEndedLocked(std::map<pid_t, plat::files::UniqueFd>::iterator it)
{
    const pid_t child = it->first;
    bool ended = false;
    if (it->second.Get() >= 0) {
        pollfd p{it->second.Get(), POLLIN, 0};
        ended = ::poll(&p, 1, 0) > 0;
    }
    siginfo_t info{};
    bool collected = false;
    if (ended || it->second.Get() < 0) {
        if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG) == 0) {
            collected = info.si_pid == child;
        } else if (errno == ECHILD) {
            ended = true;
        }
    }
    if (!ended && !collected) return false;
    if (collected) {
        if (info.si_code == CLD_EXITED)
            Log(qxlog::Info(), u"KestrovaSession (Process ID={0:%d}) ended with code {1:%d}.", static_cast<int>(child),
                info.si_status);
        else
            Log(qxlog::Info(), u"KestrovaSession (Process ID={0:%d}) was ended by signal {1:%d}.", static_cast<int>(child),
                info.si_status);
    }
    plat::sec::RemoveLaunchRecord(static_cast<DWORD>(child));
    // Closing its pidfd takes it out of the epoll set.
    m_agents.erase(it);
    m_reaped.Increment();
    return true;
}

DWORD CSessionAgentLauncher::Launch(const plat::wts::SessionRecord& session, uid_t uid, DWORD* pid)
{
    Reap();
    // An agent already runs in the session for its user, holding the session's
    // mutex: one this service started, one an earlier run of it started (it may
    // have crashed), or one the session started itself while the service was
    // stopped. A new one would end at once on the mutex; the running one is
    // asked to register instead (twice at worst, which costs one registration).
    // One that is ending lets the mutex go as it unloads: a new one starts then.
    // The launch records are read only for such a session, for the process id
    // of the log: they are every agent's, so reading them at each launch would
    // make the start of N sessions' agents cost N times N reads.
    if (plat::sync::IsMutexHeld(u"Session\\" + plat::Utf8ToUtf16(std::to_string(session.sessionId)) + u"\\" +
                                kAgentMutex)) {
        m_recordScans.Increment();
        const std::optional<DWORD> running = plat::sec::LaunchedProcessIn(session.sessionId, uid);
        if (!SignalSessionEvent(session.sessionId, true))
            LogOSError(QX_HERE, plat::GetLastError(), u"Could not set the event of session {0:%u}.", session.sessionId);
        if (pid) *pid = running.value_or(0);
        return ERROR_ALREADY_EXISTS;
    }
    // Made before the agent starts, so the agent holds it from its start and
    // hears a service that starts again after a crash.
    if (!SignalSessionEvent(session.sessionId, false))
        LogOSError(QX_HERE, plat::GetLastError(), u"Could not make the event of session {0:%u}.", session.sessionId);
    // It starts as the service (root): nobody else may have been able to change it.
    const plat::files::TrustedFile check = plat::files::TrustedFile::Open(m_launcherPath);
    if (!check.Trusted()) {
        Log(qxlog::Error(), u"Will not start {0:%s}: {1:%s}", plat::Utf8ToUtf16(m_launcherPath), check.Reason());
        return check.Error();
    }
    kqx::launch::LaunchRequest request;
    request.sessionId = session.sessionId;
    request.uid = uid;
    request.display = session.display;
    request.waylandDisplay = session.waylandDisplay;
    request.runtimeDir = session.runtimeDir;
    request.bus = session.bus;
    std::vector<std::string> args = kqx::launch::ToArguments(request);
    args.insert(args.begin(), m_launcherPath);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string root = "KESTROVA_ROOT=" + plat::StateRoot();
    std::string path = std::string("PATH=") + kqx::launch::kFixedPath;
    std::vector<char*> envp{root.data(), path.data()};
    // A test root's shorter minute reaches the agent too (ScheduledPeriod.h).
    std::string minute;
    if (const char* value = std::getenv(plat::kTestMinuteVariable)) {
        minute = std::string(plat::kTestMinuteVariable) + "=" + value;
        envp.push_back(minute.data());
    }
    envp.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return plat::Win32FromErrno(errno);
    plat::files::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), kqx::launch::kResultFd);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    // In a session of its own from its first instruction, as the agent it becomes
    // is: the scheduler shares the processor between sessions first, and a
    // launcher loading in the service's session would take the service's share
    // (64 at once at a start on many sessions).
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t child = -1;
    const int err = ::posix_spawn(&child, m_launcherPath.c_str(), &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (err != 0) return plat::Win32FromErrno(err);
    writeEnd.Reset();

    // Nothing before the end of the pipe: the exec closed it, the agent runs.
    unsigned char code[4] = {};
    std::size_t got = 0;
    while (got < sizeof code) {
        const ssize_t n = ::read(readEnd.Get(), code + got, sizeof code - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        plat::sec::RemoveLaunchRecord(static_cast<DWORD>(child));
        if (got != sizeof code) return ERROR_INVALID_DATA;
        const DWORD rc = static_cast<DWORD>(code[0]) | (static_cast<DWORD>(code[1]) << 8) |
                         (static_cast<DWORD>(code[2]) << 16) | (static_cast<DWORD>(code[3]) << 24);
        return rc != ERROR_SUCCESS ? rc : ERROR_INVALID_DATA;
    }
    plat::files::UniqueFd pidfd(PidfdOpen(child));
    {
        std::lock_guard lock(m_mutex);
        if (pidfd.Get() >= 0 && m_epoll.Get() >= 0) {
            epoll_event watch{};
            watch.events = EPOLLIN;
            watch.data.u64 = static_cast<std::uint64_t>(child);
            // Not watched, it is collected by the refreshes.
            if (::epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, pidfd.Get(), &watch) != 0)
                LogOSError(QX_HERE, plat::Win32FromErrno(errno), u"Cannot watch KestrovaSession (Process ID={0:%d}) to reap it.",
                           static_cast<int>(child));
        }
        m_agents[child] = std::move(pidfd);
    }
    if (pid) *pid = static_cast<DWORD>(child);
    return ERROR_SUCCESS;
}

void CSessionAgentLauncher::Reap()
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_agents.begin(); it != m_agents.end();) {
        auto next = std::next(it);
        ReapIfEndedLocked(it);
        it = next;
    }
}

std::size_t CSessionAgentLauncher::Running()
{
    Reap();
    std::lock_guard lock(m_mutex);
    return m_agents.size();
}

std::vector<pid_t> CSessionAgentLauncher::Agents()
{
    Reap();
    std::lock_guard lock(m_mutex);
    std::vector<pid_t> pids;
    for (const auto& [pid, fd] : m_agents) pids.push_back(pid);
    return pids;
}

bool CSessionAgentLauncher::WaitUntilEnded(pid_t pid, std::chrono::milliseconds wait)
{
    int fd = -1;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_agents.find(pid);
        if (it == m_agents.end()) return true;
        fd = ::dup(it->second.Get());
    }
    if (fd < 0) return false;
    plat::files::UniqueFd copy(fd);
    pollfd p{copy.Get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready > 0) Reap();
    return ready > 0;
}

ISessionAgentLauncher& SessionAgentLauncher()
{
    static CSessionAgentLauncher launcher;
    return launcher;
}
