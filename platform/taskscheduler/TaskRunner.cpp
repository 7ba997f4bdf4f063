#include "platform/taskscheduler/TaskRunner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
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

TaskRunner::TaskRunner(const IClock& clock) : m_clock(clock) {}

TaskRunner::~TaskRunner() { Stop(); }

DWORD TaskRunner::Start()
{
    std::lock_guard lock(m_mutex);
    if (m_running) return ERROR_SERVICE_ALREADY_RUNNING;
    m_stop = false;
    m_lastPass = m_clock.Now();
    try {
        m_thread = std::thread([this] { ThreadMain(); });
    } catch (const std::system_error& e) {
        return Win32FromErrno(e.code().value());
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
        thread = std::move(m_thread);
    }
    if (thread.joinable()) thread.join();
    std::lock_guard lock(m_mutex);
    m_running = false;
}

bool TaskRunner::IsRunning() const
{
    std::lock_guard lock(m_mutex);
    return m_running;
}

void TaskRunner::ThreadMain()
{
    for (;;) {
        Pass();
        std::unique_lock lock(m_mutex);
        if (m_stop) break;
        m_clock.WaitUntil(m_clock.Monotonic() + kTicksPerSecond, lock, m_cv, [this] { return m_stop; });
        if (m_stop) break;
    }
    Reap();
}

void TaskRunner::Pass()
{
    FILETIME now = m_clock.Now();
    FILETIME since;
    {
        std::lock_guard lock(m_mutex);
        since = m_lastPass;
        m_lastPass = now;
    }
    if (now > since) {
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
                    if (start != 0 && start <= now) due = true;
                }
                if (due) LaunchItem(canonical, now);
            }
        }
    }
    Reap();
}

HRESULT TaskRunner::RunNow(std::u16string_view name)
{
    std::u16string canonical;
    if (!tsdetail::CanonicalName(name, canonical)) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    HRESULT hr = LaunchItem(canonical, m_clock.Now());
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

HRESULT TaskRunner::LaunchItem(const std::u16string& canonical, FILETIME now)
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
    std::lock_guard lock(m_mutex);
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
}

std::vector<TaskRunner::Launch> TaskRunner::Launches()
{
    Reap();
    std::lock_guard lock(m_mutex);
    return m_launches;
}

} // namespace plat
