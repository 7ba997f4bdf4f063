#pragma once
// For tests that need a second process: this test program started again with
// posix_spawn for one (disabled) helper test, never a fork of the threaded test
// program. The child inherits the environment (so the state root) plus one
// setting; its standard output is dropped.
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace plat::testing {

// Starts "--gtest_filter=<test>" with the setting ("NAME=value") added to the
// environment; `signal`, when not -1, becomes the child's descriptor 3. The pid, or -1.
inline pid_t StartTestInOtherProcess(const std::string& test, std::string setting, int signal = -1)
{
    std::string filter = "--gtest_filter=" + test;
    char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(),
                    const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(setting.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (signal >= 0) ::posix_spawn_file_actions_adddup2(&actions, signal, 3);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The child's exit code, or `otherwise` for one that did not exit by itself (or
// never started).
inline int WaitForTestProcess(pid_t pid, int otherwise = -1)
{
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return otherwise;
    return WIFEXITED(status) ? WEXITSTATUS(status) : otherwise;
}

} // namespace plat::testing
