#include "platform/taskscheduler/TaskRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

#include "platform/base/Text.h"
#include "platform/files/CheckedFile.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/taskscheduler/WorkItemStore.h"

extern char** environ;

namespace plat {

namespace {

constexpr std::size_t kKeptLaunches = 256;

HRESULT HResultFromErrno(int err) { return HRESULT_FROM_WIN32(Win32FromErrno(err)); }

void AppendWakeJournal(const std::u16string& name, FILETIME time)
{
    std::string path = WorkItemFolder() + "/wake.journal";
    // Appended to and never read back here: no cap on its size.
    files::CheckedFile file =
        files::CheckedFile::OpenForWrite(path, O_APPEND | O_CREAT, 0600, std::numeric_limits<std::uint64_t>::max());
    if (!file) return;
    const int fd = file.Release();
    std::string line = std::to_string(UnixSecondsFromFileTime(time)) + " " + Utf16ToUtf8(name) + "\n";
    ssize_t written = ::write(fd, line.data(), line.size());
    (void)written; // the journal is a record for people; a start does not fail for it
    ::close(fd);
}

} // namespace

TaskRunner::TaskRunner(const IClock& clock)
    : m_clock(clock), m_systemClock(dynamic_cast<const SystemClock*>(&clock) != nullptr)
{
}

TaskRunner::~TaskRunner()
{
    Stop();
    CloseChildDescriptors(true);
}

DWORD TaskRunner::Start()
{
    std::lock_guard lock(m_mutex);
    if (m_running) return ERROR_SERVICE_ALREADY_RUNNING;
    auto fail = [this](int err) {
        for (int* fd : {&m_wakeFd, &m_timerFd, &m_watchFd}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        return Win32FromErrno(err);
    };
    m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wakeFd < 0) return fail(errno);
    if (m_systemClock) {
        m_timerFd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (m_timerFd < 0) return fail(errno);
        m_watchFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_watchFd < 0) return fail(errno);
        if (DWORD err = WatchFolder()) {
            fail(0);
            return err;
        }
    }
    m_stop = false;
    m_lastPass = m_clock.Now();
    try {
        m_thread = std::thread([this] { ThreadMain(); });
    } catch (const std::system_error& e) {
        return fail(e.code().value());
    }
    m_running = true;
    return ERROR_SUCCESS;
}

void TaskRunner::Stop()
{
    std::thread thread;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_cv.notify_all();
        if (m_wakeFd >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(m_wakeFd, &one, sizeof one);
        }
        thread = std::move(m_thread);
    }
    if (thread.joinable()) thread.join();
    std::lock_guard lock(m_mutex);
    m_running = false;
    for (int* fd : {&m_wakeFd, &m_timerFd, &m_watchFd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    m_watching = false;
}

bool TaskRunner::IsRunning() const
{
    std::lock_guard lock(m_mutex);
    return m_running;
}

FILETIME TaskRunner::NextStart() const
{
    std::lock_guard lock(m_mutex);
    return m_nextStart;
}

void TaskRunner::ThreadMain()
{
    ::pthread_setname_np(::pthread_self(), "TaskRunner");
    if (m_systemClock)
        WaitOnSystemClock();
    else
        WaitOnOtherClock();
    Reap();
}

void TaskRunner::WaitOnOtherClock()
{
    // No kernel timer follows a test's clock: every move of it may make a start due.
    for (;;) {
        Pass();
        std::unique_lock lock(m_mutex);
        if (m_stop) return;
        const FILETIME seen = m_lastPass;
        m_clock.WaitUntil(std::numeric_limits<std::uint64_t>::max(), lock, m_cv,
                          [&] { return m_stop || m_clock.Now() != seen; });
        if (m_stop) return;
    }
}

void TaskRunner::WaitOnSystemClock()
{
    bool look = true;
    std::vector<pollfd> fds;
    for (;;) {
        if (look) {
            if (!m_watching) WatchFolder(); // the folder went: watch the new one
            const FILETIME next = Pass();
            itimerspec due{};
            if (next != 0) {
                const std::uint64_t ticks = next > kFileTimeUnixEpoch ? next - kFileTimeUnixEpoch : 1;
                due.it_value.tv_sec = static_cast<time_t>(ticks / kTicksPerSecond);
                due.it_value.tv_nsec = static_cast<long>(ticks % kTicksPerSecond) * 100;
            }
            // Absolute on the wall clock: a suspend or a new time cannot make it late.
            ::timerfd_settime(m_timerFd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &due, nullptr);
            look = false;
        }
        CloseChildDescriptors(false);
        fds.clear();
        fds.push_back({m_wakeFd, POLLIN, 0});
        fds.push_back({m_watchFd, POLLIN, 0});
        fds.push_back({m_timerFd, POLLIN, 0});
        {
            std::lock_guard lock(m_mutex);
            if (m_stop) return;
            for (const auto& child : m_childDescriptors) fds.push_back({child.second, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) continue; // EINTR
        if (fds[0].revents != 0) {
            std::uint64_t count;
            (void)!::read(m_wakeFd, &count, sizeof count);
        }
        if (fds[1].revents != 0 && ReadFolderChanges()) look = true;
        if (fds[2].revents != 0) {
            std::uint64_t expirations;
            // ECANCELED: the wall clock was set; what is due now is another matter.
            if (::read(m_timerFd, &expirations, sizeof expirations) == sizeof expirations || errno == ECANCELED)
                look = true;
        }
        for (std::size_t i = 3; i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                Reap();
                break;
            }
        }
    }
}

DWORD TaskRunner::WatchFolder()
{
    if (DWORD err = EnsureStateFolder("Tasks")) return err;
    // Only what changes the items: a rename of a finished file (how the store
    // writes), a file written in place, a removal. The store's lock file and
    // temporary files are told apart by name.
    constexpr std::uint32_t kMask =
        IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(m_watchFd, WorkItemFolder().c_str(), kMask) < 0) return Win32FromErrno(errno);
    m_watching = true;
    return ERROR_SUCCESS;
}

bool TaskRunner::ReadFolderChanges()
{
    bool changed = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_watchFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return changed;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_IGNORED) m_watching = false;
            if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                changed = true;
                continue;
            }
            const std::string_view name(event->name, event->len == 0 ? 0 : ::strnlen(event->name, event->len));
            std::u16string canonical;
            if (name.size() > 4 && name.substr(name.size() - 4) == ".job" &&
                tsdetail::CanonicalName(Utf8ToUtf16(name), canonical))
                changed = true;
        }
    }
}

FILETIME TaskRunner::Pass()
{
    FILETIME now = m_clock.Now();
    FILETIME since;
    {
        std::lock_guard lock(m_mutex);
        since = m_lastPass;
        m_lastPass = now;
    }
    FILETIME next = 0;
    std::vector<std::u16string> fileNames;
    if (SUCCEEDED(tsdetail::ListItems(fileNames))) {
        for (const std::u16string& fileName : fileNames) {
            std::u16string canonical;
            if (!tsdetail::CanonicalName(fileName, canonical)) continue;
            tsdetail::WorkItemRecord record;
            {
                tsdetail::StoreLock lock;
                if (FAILED(lock.Result()) || tsdetail::ReadItem(canonical, record) != S_OK) continue;
            }
            if (record.flags & TASK_FLAG_DISABLED) continue;
            bool due = false;
            for (const TASK_TRIGGER& trigger : record.triggers) {
                FILETIME start = NextTriggerStart(trigger, since);
                if (now > since && start != 0 && start <= now) due = true;
                FILETIME coming = NextTriggerStart(trigger, now);
                if (coming != 0 && (next == 0 || coming < next)) next = coming;
            }
            if (due) LaunchItem(canonical, now, true);
        }
    }
    Reap();
    std::lock_guard lock(m_mutex);
    m_nextStart = next;
    return next;
}

HRESULT TaskRunner::RunNow(std::u16string_view name)
{
    std::u16string canonical;
    if (!tsdetail::CanonicalName(name, canonical)) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    HRESULT hr = LaunchItem(canonical, m_clock.Now(), false);
    Reap();
    return hr;
}

std::vector<std::string> TaskRunner::SplitParameters(std::u16string_view parameters)
{
    std::vector<std::string> arguments;
    std::u16string current;
    bool inQuotes = false;
    bool hasArgument = false;
    for (char16_t c : parameters) {
        if (c == u'"') {
            inQuotes = !inQuotes;
            hasArgument = true;
        } else if ((c == u' ' || c == u'\t') && !inQuotes) {
            if (hasArgument) arguments.push_back(Utf16ToUtf8(current));
            current.clear();
            hasArgument = false;
        } else {
            current += c;
            hasArgument = true;
        }
    }
    if (hasArgument) arguments.push_back(Utf16ToUtf8(current));
    return arguments;
}

HRESULT TaskRunner::LaunchItem(const std::u16string& canonical, FILETIME now, bool fromThread)
{
    std::lock_guard launchLock(m_launchMutex);
    tsdetail::WorkItemRecord record;
    {
        tsdetail::StoreLock lock;
        if (FAILED(lock.Result())) return lock.Result();
        if (HRESULT hr = tsdetail::ReadItem(canonical, record); hr != S_OK) return hr;
        record.mostRecentRun = now;
        if (HRESULT hr = tsdetail::WriteItem(canonical, record); FAILED(hr)) return hr;
    }
    if (record.flags & TASK_FLAG_SYSTEM_REQUIRED) AppendWakeJournal(canonical, now);

    Launch launch;
    launch.name = canonical;
    launch.time = now;
    std::string application = Utf16ToUtf8(record.application);
    if (application.empty() || application.front() != '/') {
        launch.result = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    } else {
        std::vector<std::string> arguments = SplitParameters(record.parameters);
        arguments.insert(arguments.begin(), application);
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        std::string folder = Utf16ToUtf8(record.workingDirectory);
        if (!folder.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        pid_t pid = 0;
        int err = ::posix_spawn(&pid, application.c_str(), &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        if (err != 0)
            launch.result = HResultFromErrno(err);
        else
            launch.pid = pid;
    }
    HRESULT result = launch.result;
    // Watched, so the child is reaped as it ends.
    const int descriptor = launch.pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, launch.pid, 0u)) : -1;
    std::lock_guard lock(m_mutex);
    if (descriptor >= 0) {
        m_childDescriptors[launch.pid] = descriptor;
        // The thread adds it to its wait.
        if (!fromThread && m_wakeFd >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(m_wakeFd, &one, sizeof one);
        }
    }
    m_launches.push_back(std::move(launch));
    if (m_launches.size() > kKeptLaunches) {
        for (auto it = m_launches.begin(); it != m_launches.end(); ++it) {
            if (it->pid == 0 || it->exitStatus >= 0) {
                m_launches.erase(it);
                break;
            }
        }
    }
    return result;
}

void TaskRunner::Reap()
{
    {
        std::lock_guard lock(m_mutex);
        for (Launch& launch : m_launches) {
            if (launch.pid <= 0 || launch.exitStatus >= 0) continue;
            int status = 0;
            pid_t result = ::waitpid(launch.pid, &status, WNOHANG);
            if (result == launch.pid) {
                launch.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else if (result < 0 && errno == ECHILD) {
                launch.exitStatus = 255; // reaped by someone else
            }
        }
        // The thread closes its descriptors itself, between its waits.
        if (m_running) return;
    }
    CloseChildDescriptors(false);
}

void TaskRunner::CloseChildDescriptors(bool everything)
{
    std::lock_guard lock(m_mutex);
    std::map<int, int> running;
    if (!everything) {
        for (const Launch& launch : m_launches) {
            if (launch.pid <= 0 || launch.exitStatus >= 0) continue;
            auto it = m_childDescriptors.find(launch.pid);
            if (it == m_childDescriptors.end()) continue;
            running.insert(*it);
            m_childDescriptors.erase(it);
        }
    }
    for (const auto& child : m_childDescriptors) ::close(child.second);
    m_childDescriptors.swap(running);
}

std::vector<TaskRunner::Launch> TaskRunner::Launches()
{
    Reap();
    std::lock_guard lock(m_mutex);
    return m_launches;
}

} // namespace plat
