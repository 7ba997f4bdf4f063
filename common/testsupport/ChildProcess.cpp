#include "common/testsupport/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace testsupport {

namespace {

std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env)
{
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> a = args, e = env;
    if (a.empty()) a.push_back(path);
    std::vector<char*> argv = Pointers(a), envp = Pointers(e);
    if (::posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    m_out = out[0];
    m_err = err[0];
}

ChildProcess::~ChildProcess()
{
    if (m_pid > 0 && m_status < 0) {
        ::kill(m_pid, SIGKILL);
        Wait();
    }
    if (m_out >= 0) ::close(m_out);
    if (m_err >= 0) ::close(m_err);
}

bool ChildProcess::ReadLine(std::string* line) { return ReadLineUntil(line, std::nullopt); }

bool ChildProcess::ReadLine(std::string* line, std::chrono::milliseconds bound)
{
    return ReadLineUntil(line, std::chrono::steady_clock::now() + bound);
}

bool ChildProcess::ReadLineUntil(std::string* line, std::optional<std::chrono::steady_clock::time_point> deadline)
{
    for (;;) {
        const std::size_t end = m_pending.find('\n');
        if (end != std::string::npos) {
            *line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return true;
        }
        if (deadline && m_out >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            pollfd p{m_out, POLLIN, 0};
            const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return false;
        }
        char chunk[4096];
        const ssize_t n = m_out >= 0 ? ::read(m_out, chunk, sizeof chunk) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        m_pending.append(chunk, static_cast<std::size_t>(n));
    }
}

int ChildProcess::Wait() { return WaitUntil(std::nullopt); }

int ChildProcess::Wait(std::chrono::milliseconds bound)
{
    return WaitUntil(std::chrono::steady_clock::now() + bound);
}

int ChildProcess::WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    if (m_pid <= 0) return -1;
    if (m_status >= 0) return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status);
    // Both pipes are read together, so a child that fills one never blocks.
    m_output += m_pending;
    m_pending.clear();
    int fds[2] = {m_out, m_err};
    std::string* sinks[2] = {&m_output, &m_errors};
    while (fds[0] >= 0 || fds[1] >= 0) {
        int timeoutMs = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // Past the bound: killed, its pipes close as it goes.
                ::kill(m_pid, SIGKILL);
                deadline.reset();
            } else {
                timeoutMs = static_cast<int>(left.count());
            }
        }
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (::poll(p, 2, timeoutMs) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || p[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fds[i], chunk, sizeof chunk);
            if (n > 0) sinks[i]->append(chunk, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) fds[i] = -1;
        }
    }
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_status = status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ChildProcess::Stop()
{
    if (m_pid > 0 && m_status < 0) ::kill(m_pid, SIGTERM);
    return Wait();
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& settings)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& s : settings)
            if (s.substr(0, s.find('=')) == name) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
}

} // namespace testsupport
