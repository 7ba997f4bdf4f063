#pragma once
// A program a test starts with posix_spawn (never a fork of the threaded test
// program), with its standard output and error in pipes, stopped by its pid.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
public:
    // Starts the program with the arguments (argv[0] is the path) and the whole
    // environment given ("NAME=value" each). Started() tells whether it ran.
    ChildProcess(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env);
    // Kills a child still running (SIGKILL) and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    // One line of standard output, without its end; false at the end of output
    // (or, with a bound, when none came within it: a guard against a hang).
    bool ReadLine(std::string* line);
    bool ReadLine(std::string* line, std::chrono::milliseconds bound);
    // Waits for the end; the rest of standard output and all of standard error
    // are kept. The exit code, or 128 + the signal that ended it.
    int Wait();
    // The same, but a child still running past the bound (a guard against a
    // hang) is killed: 128 + SIGKILL then.
    int Wait(std::chrono::milliseconds bound);
    const std::string& Output() const { return m_output; }
    const std::string& Errors() const { return m_errors; }
    // SIGTERM, then Wait.
    int Stop();

private:
    bool ReadLineUntil(std::string* line, std::optional<std::chrono::steady_clock::time_point> deadline);
    int WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline);

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    int m_status = -1;
    std::string m_pending; // read past the last line handed out
    std::string m_output;
    std::string m_errors;
};

// This process's environment with the settings added or replaced.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& settings);

} // namespace testsupport
