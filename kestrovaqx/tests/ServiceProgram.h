#pragma once
// For tests of the built service program as an administrator runs it: a fresh
// state root prepared by scripts/setup-root.sh (what scripts/run.sh does on its
// first run) and the program started in it with posix_spawn, stopped as Ctrl-C
// stops it, and waited for with a bound.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/testsupport/StateRoot.h"
#include "platform/base/HangGuard.h"
#include "platform/base/ScheduledPeriod.h"

extern char** environ;

namespace programtest {

// The set-up starts some fifty programs one after another, each of which costs
// a sanitizer build up to a CPU-second to start: on a loaded two-core machine it
// may take minutes, so its guard against a hang is longer than one wait's.
inline constexpr std::chrono::milliseconds kSetUpGuard = 2 * plat::testing::kHangGuard;

// How a program run ended: its wait status, or nothing when it outlived the
// bound (it is then killed).
struct RunEnd {
    std::optional<int> status;
    std::chrono::milliseconds took{0};
};

// Starts the program with the test's environment (KESTROVA_ROOT included) plus
// the extra variables, standard output and error to the file; -1 on failure.
// With stopSignalsBlocked it starts with SIGINT and SIGTERM blocked, so one sent
// at once waits for the program's own watcher instead of ending it unseen.
inline pid_t Spawn(const std::vector<std::string>& words, const std::vector<std::string>& extraEnvironment,
                   const std::string& outputFile, bool stopSignalsBlocked = false)
{
    std::vector<char*> argv;
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment(extraEnvironment);
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    if (stopSignalsBlocked) {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        ::posix_spawnattr_setsigmask(&attributes, &blocked);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    }
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the process (a child of this one or not) to end, at most the bound
// (its pidfd, no polling); false when it still runs then.
inline bool AwaitGone(pid_t pid, std::chrono::milliseconds bound)
{
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd wait{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&wait, 1, static_cast<int>(bound.count()));
    } while (ready < 0 && errno == EINTR);
    ::close(fd);
    return ready > 0;
}

// Waits for the child at most the bound; a child still running then is killed
// and reaped.
inline RunEnd AwaitEnd(pid_t pid, std::chrono::milliseconds bound)
{
    RunEnd end;
    const auto start = std::chrono::steady_clock::now();
    if (!AwaitGone(pid, bound)) ::kill(pid, SIGKILL);
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, 0);
    end.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (reaped == pid && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) end.status = status;
    return end;
}

inline RunEnd Run(const std::vector<std::string>& words, const std::string& outputFile,
                  std::chrono::milliseconds bound = plat::testing::kHangGuard,
                  const std::vector<std::string>& extraEnvironment = {})
{
    const pid_t pid = Spawn(words, extraEnvironment, outputFile);
    if (pid < 0) return {};
    return AwaitEnd(pid, bound);
}

// The minute on which a test's state root runs the product's fixed periods
// (platform/base/ScheduledPeriod.h), unless its test asks for the real one. The
// demo profile's idle suspend then comes two of them after the service's start
// (its first look at the idle time takes the profile's scheme in, its next finds
// the scheme's minute gone by), the countdown's minute runs out one later, and a
// killed agent is started again at the first refresh past a minute and a half:
// no wait of a test on the product's clock outlasts about 30 s. A countdown that
// a test answers stays open a whole such minute, ample for the slowest build on
// a loaded machine to find and click it.
inline constexpr std::chrono::milliseconds kTestMinute = std::chrono::seconds(15);

// A fresh state root with run.sh's set-up done in it, whose programs (started
// from this process while it lives) run on the given minute; the program's output
// goes to a file beside the root, never inside it.
class SetUpRoot {
public:
    explicit SetUpRoot(std::chrono::milliseconds minute = kTestMinute) : m_output(m_root.Path() + ".out")
    {
        if (const char* old = std::getenv(plat::kTestMinuteVariable)) m_oldMinute = old;
        if (minute < std::chrono::minutes(1))
            ::setenv(plat::kTestMinuteVariable, std::to_string(minute.count()).c_str(), 1);
        else
            ::unsetenv(plat::kTestMinuteVariable);
    }
    ~SetUpRoot()
    {
        if (m_oldMinute)
            ::setenv(plat::kTestMinuteVariable, m_oldMinute->c_str(), 1);
        else
            ::unsetenv(plat::kTestMinuteVariable);
        ::unlink(m_output.c_str());
    }
    SetUpRoot(const SetUpRoot&) = delete;
    SetUpRoot& operator=(const SetUpRoot&) = delete;

    const testsupport::ScopedStateRoot& Root() const { return m_root; }
    const std::string& Output() const { return m_output; }

    bool SetUp() const
    {
        const RunEnd end =
            Run({"/bin/bash", KESTROVA_SOURCE_DIR "/scripts/setup-root.sh", KESTROVA_BUILD_DIR}, m_output, kSetUpGuard);
        return end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0;
    }

    // The service as run.sh starts it (its service control manager inside the
    // program), asked to stop at once, as Ctrl-C asks: it starts its modules
    // and then stops them. How the run ended, within the bound (a guard against
    // a stop that never ends). The extra variables come before the test's own,
    // so that "NAME=" hides one the test has.
    RunEnd StartAndStop(std::chrono::milliseconds bound = plat::testing::kHangGuard,
                        const std::vector<std::string>& extraEnvironment = {}) const
    {
        std::vector<std::string> environment(extraEnvironment);
        environment.emplace_back("KESTROVA_SCM_INPROCESS=1");
        const pid_t pid = Spawn({KESTROVAQX_PATH}, environment, m_output, true);
        if (pid < 0) return {};
        ::kill(pid, SIGINT);
        return AwaitEnd(pid, bound);
    }

private:
    testsupport::ScopedStateRoot m_root;
    std::string m_output;
    std::optional<std::string> m_oldMinute;
};

// The session agent and its hook library (the built files named) in
// "<root>/Agent/bin", root's and readable by all, as an installer leaves them,
// so another uid can run the agent wherever the build lies; registered from there.
inline bool InstallAgent(const SetUpRoot& root, const char* builtAgent, const char* builtHookLibrary)
{
    namespace fs = std::filesystem;
    const fs::path agent = root.Root().Join("Agent");
    fs::create_directories(agent / "bin");
    for (const fs::path& folder : {agent, agent / "bin"}) ::chmod(folder.c_str(), 0755);
    for (const char* built : {builtAgent, builtHookLibrary}) {
        const fs::path copy = agent / "bin" / fs::path(built).filename();
        fs::copy_file(built, copy, fs::copy_options::overwrite_existing);
        ::chmod(copy.c_str(), 0755);
    }
    const RunEnd end = Run({(agent / "bin/KestrovaSession").string(), "-RegServer"}, root.Output());
    return end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0;
}

} // namespace programtest
