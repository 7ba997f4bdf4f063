#pragma once
// What the end-to-end tests of the agent share: the built service started in a
// state root set up as run.sh sets one up, the agent installed there as a
// package would leave it (so uid 65534 can run it wherever the build lies), kplat
// run as the administrator runs it, and the logs and desktops read as the
// programs leave them. Every wait awaits its file or its process, with a bound
// that only guards against a hang.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/testsupport/AwaitFile.h"
#include "kestrovaqx/tests/ServiceProgram.h"
#include "platform/base/HangGuard.h"
#include "platform/identity/ConsoleSession.h"

namespace agentrun {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr char kRegistered[] = "Received a callback interface from KestrovaSession.exe";
inline constexpr char kLaunched[] = "Successfully restarted KestrovaSession";

// The simulated console's session id, as kplat's /session takes it.
inline std::string ConsoleSession() { return std::to_string(plat::sec::kSimulatedConsoleSessionId); }

inline std::size_t Count(const std::string& text, const std::string& fragment)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

// Waits until the log holds the fragment `count` times; false after the bound.
inline bool AwaitLog(const std::string& path, const std::string& fragment, std::size_t count,
                     std::chrono::milliseconds bound)
{
    return testsupport::AwaitFile(
        path, [&](const std::string& text) { return Count(text, fragment) >= count; }, bound);
}

// The session's user: nobody when the tests run as root, else the tests' user.
inline std::string Account()
{
    const passwd* pw = ::getpwuid(::geteuid() == 0 ? 65534 : ::geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

// The agent's own log, in its user's folder.
inline std::string AgentLog(const programtest::SetUpRoot& root, const std::string& account)
{
    return root.Root().Join("Users/" + account + "/AppData/Local/Quorlan/Kestrova/Logs/KestrovaSession.log");
}

// The agent and its hook library in "<root>/Agent/bin", root's and not writable
// by others, as an installer would leave them; registered from there.
inline bool InstallAgent(const programtest::SetUpRoot& root)
{
    return programtest::InstallAgent(root, KESTROVA_SESSION_PATH, TEMBRIXO_PATH);
}

inline bool Kplat(const programtest::SetUpRoot& root, const std::vector<std::string>& words)
{
    std::vector<std::string> command{KPLAT_PATH};
    command.insert(command.end(), words.begin(), words.end());
    const programtest::RunEnd end = programtest::Run(command, root.Output());
    return end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0;
}

// Runs kestrova_xwindow with the words (a display, then what it is to do there).
inline bool XWindow(const programtest::SetUpRoot& root, const std::vector<std::string>& words,
                    std::chrono::milliseconds bound = plat::testing::kHangGuard)
{
    std::vector<std::string> command{KESTROVA_XWINDOW};
    command.insert(command.end(), words.begin(), words.end());
    const programtest::RunEnd end = programtest::Run(command, root.Output(), bound);
    return end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0;
}

// The service as run.sh starts it (behind `prefix`, a program that execs it);
// stopped as Ctrl-C stops it when the test ends early.
class ServiceRun {
public:
    explicit ServiceRun(const programtest::SetUpRoot& root, std::vector<std::string> prefix = {})
    {
        prefix.push_back(KESTROVAQX_PATH);
        m_pid = programtest::Spawn(prefix, {"KESTROVA_SCM_INPROCESS=1"}, root.Output(), true);
    }
    ~ServiceRun() { Stop(); }
    ServiceRun(const ServiceRun&) = delete;
    ServiceRun& operator=(const ServiceRun&) = delete;
    bool Started() const { return m_pid > 0; }
    // True when it ended by itself within the bound with 0.
    bool Stop()
    {
        if (m_pid <= 0) return true;
        ::kill(m_pid, SIGINT);
        const programtest::RunEnd end = programtest::AwaitEnd(m_pid, plat::testing::kHangGuard);
        m_pid = -1;
        return end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0;
    }
    // As a crash ends it: nothing of it runs on, nothing is cleaned up.
    bool Kill()
    {
        if (m_pid <= 0) return false;
        ::kill(m_pid, SIGKILL);
        programtest::AwaitEnd(m_pid, plat::testing::kHangGuard);
        m_pid = -1;
        return true;
    }

private:
    pid_t m_pid = -1;
};

// The time of a log line, "yyyy-MM-dd HH:mm:ss,SSS" at its start, in
// milliseconds of its own day count; nothing when the line has none.
inline std::optional<std::int64_t> LineTimeMs(const std::string& line)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d,%3d", &y, &mo, &d, &h, &mi, &s, &ms) != 7) return std::nullopt;
    const auto day = std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(static_cast<unsigned>(mo)) /
                                           std::chrono::day(static_cast<unsigned>(d)));
    return static_cast<std::int64_t>(day.time_since_epoch().count()) * 86400000 + ((h * 60 + mi) * 60 + s) * 1000 + ms;
}

// The log's lines that hold the fragment, in order.
inline std::vector<std::string> LinesWith(const std::string& text, const std::string& fragment)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(fragment) != std::string::npos) lines.push_back(line);
    return lines;
}

// The time of the log's `occurrence`-th line (from 1) holding the fragment.
inline std::optional<std::int64_t> TimeOfLine(const std::string& text, const std::string& fragment,
                                              std::size_t occurrence)
{
    const std::vector<std::string> lines = LinesWith(text, fragment);
    if (occurrence == 0 || occurrence > lines.size()) return std::nullopt;
    return LineTimeMs(lines[occurrence - 1]);
}

// The agents' processes in the order they registered, with their sessions.
struct Registration {
    pid_t pid = -1;
    std::string session;
};
inline std::vector<Registration> Registrations(const std::string& log)
{
    std::vector<Registration> out;
    for (const std::string& line : LinesWith(log, kRegistered)) {
        Registration r;
        if (const auto at = line.find("Process ID="); at != std::string::npos)
            r.pid = static_cast<pid_t>(std::atol(line.c_str() + at + 11));
        if (const auto at = line.find("(Session ID="); at != std::string::npos)
            r.session = line.substr(at + 12, line.find(',', at) - at - 12);
        out.push_back(r);
    }
    return out;
}

// The variables a process runs with (/proc/<pid>/environ: root reads any).
inline std::vector<std::string> EnvironmentOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> variables;
    for (std::string v; std::getline(in, v, '\0');) variables.push_back(v);
    return variables;
}

// A window as `kplat window list` shows it.
struct ListedWindow {
    std::uint32_t handle = 0;
    std::string owner; // the owning process's id
};

// What `kplat window list` says: the first window (children included) of the
// class whose owner and title are those given (empty: any); nothing when none is.
inline std::optional<ListedWindow> FindListed(const programtest::SetUpRoot& root, const std::string& windowClass,
                                              const std::string& owner = {}, const std::string& title = {},
                                              const std::vector<std::string>& where = {})
{
    const std::string listing = root.Root().Join("windows.txt");
    ::unlink(listing.c_str()); // the run appends: an earlier listing must not answer
    std::vector<std::string> command{KPLAT_PATH, "window"};
    command.insert(command.end(), where.begin(), where.end());
    command.push_back("list");
    const programtest::RunEnd end = programtest::Run(command, listing);
    if (!end.status || !WIFEXITED(*end.status) || WEXITSTATUS(*end.status) != 0) return std::nullopt;
    std::istringstream lines(testsupport::ReadFileText(listing));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string handle, process, shown, cls, text;
        if (!std::getline(fields >> std::ws, handle, '\t') || !std::getline(fields, process, '\t') ||
            !std::getline(fields, shown, '\t') || !std::getline(fields, cls, '\t') || cls != windowClass)
            continue;
        std::getline(fields, text);
        if ((owner.empty() || process == owner) && (title.empty() || text == title))
            return ListedWindow{static_cast<std::uint32_t>(std::stoul(handle, nullptr, 16)), process};
    }
    return std::nullopt;
}

inline std::string HandleText(std::uint32_t handle)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", handle);
    return text;
}

} // namespace agentrun
