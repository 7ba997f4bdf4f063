// The built agent with the built service in a fresh state root: `kplat session
// logon` makes the service start the agent (as uid 65534 when the tests run as
// root, from a copy installed in the state root so that user can run it
// wherever the build lies), which registers; the console's changes and its
// log-off reach the service through it, and a restarted service has it again.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "kestrovaqx/tests/ServiceProgram.h"
#include "common/testsupport/AwaitFile.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::size_t Count(const std::string& text, const std::string& fragment)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

// Waits until the log holds the fragment `count` times; false after the bound.
bool AwaitLog(const std::string& path, const std::string& fragment, std::size_t count, std::chrono::milliseconds bound)
{
    return testsupport::AwaitFile(
        path, [&](const std::string& text) { return Count(text, fragment) >= count; }, bound);
}

std::string Account()
{
    const passwd* pw = ::getpwuid(::geteuid() == 0 ? 65534 : ::geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

// The agent and its hook library in "<root>/Agent/bin", root's and not writable
// by others, as an installer would leave them; registered from there.
bool InstallAgent(const programtest::SetUpRoot& root)
{
    const std::string bin = root.Root().Join("Agent/bin");
    fs::create_directories(bin);
    ::chmod(root.Root().Join("Agent").c_str(), 0755);
    ::chmod(bin.c_str(), 0755);
    for (const char* file : {KESTROVA_SESSION_PATH, TEMBRIXO_PATH}) {
        const fs::path target = fs::path(bin) / fs::path(file).filename();
        fs::copy_file(file, target, fs::copy_options::overwrite_existing);
        ::chmod(target.c_str(), 0755);
    }
    const programtest::RunEnd end = programtest::Run({bin + "/KestrovaSession", "-RegServer"}, root.Output(), 60s);
    return end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0;
}

bool Kplat(const programtest::SetUpRoot& root, const std::vector<std::string>& words)
{
    std::vector<std::string> command{KPLAT_PATH};
    command.insert(command.end(), words.begin(), words.end());
    const programtest::RunEnd end = programtest::Run(command, root.Output(), 60s);
    return end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0;
}

// The service as run.sh starts it; stopped as Ctrl-C stops it when the test ends early.
class ServiceRun {
public:
    explicit ServiceRun(const programtest::SetUpRoot& root)
        : m_pid(programtest::Spawn({KESTROVAQX_PATH}, {"KESTROVA_SCM_INPROCESS=1"}, root.Output(), true))
    {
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
        const programtest::RunEnd end = programtest::AwaitEnd(m_pid, 60s);
        m_pid = -1;
        return end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0;
    }

private:
    pid_t m_pid;
};

TEST(AgentEndToEnd, RegistersReportsTheSessionAndLogsOffWithTheRealService)
{
    const std::string account = Account();
    ASSERT_FALSE(account.empty());
    programtest::SetUpRoot root;
    ASSERT_TRUE(root.SetUp()) << testsupport::ReadFileText(root.Output());
    ASSERT_TRUE(InstallAgent(root)) << testsupport::ReadFileText(root.Output());
    const std::string logs = root.Root().Join("Logs");
    const std::string log = "KestrovaQX.log";
    const std::string agentLog =
        root.Root().Join("Users/" + account + "/AppData/Local/Quorlan/Kestrova/Logs/KestrovaSession.log");
    auto serviceLog = [&] {
        return testsupport::ReadFileText(logs + "/" + log) + testsupport::ReadFileText(root.Output()) + "\n--- agent:\n" + testsupport::ReadFileText(agentLog);
    };

    // Logged on first: the service's start finds the session at once (a later
    // log-on waits for the map's next poll).
    ASSERT_TRUE(Kplat(root, {"session", "logon", account})) << testsupport::ReadFileText(root.Output());
    auto service = std::make_unique<ServiceRun>(root);
    ASSERT_TRUE(service->Started());
    const std::string registered = "Received a callback interface from KestrovaSession.exe";
    EXPECT_TRUE(AwaitLog(logs + "/" + log, registered, 1, 60s)) << serviceLog();
    EXPECT_TRUE(AwaitLog(logs + "/" + log, "Session notified us of user login for user=" + account, 1, 60s)) << serviceLog();

    ASSERT_TRUE(Kplat(root, {"session", "lock"}));
    EXPECT_TRUE(AwaitLog(logs + "/" + log, "Session notified us of WTS_SESSION_LOCK for user=" + account, 1, 60s))
        << serviceLog();

    // A service that stops ends the session's agents; started again, it has one again.
    EXPECT_TRUE(service->Stop()) << serviceLog();
    service = std::make_unique<ServiceRun>(root);
    ASSERT_TRUE(service->Started());
    EXPECT_TRUE(AwaitLog(logs + "/" + log, registered, 2, 60s)) << serviceLog();

    // The log-off reaches the service before the agent ends (kplat waits for it).
    ASSERT_TRUE(Kplat(root, {"session", "logoff"})) << testsupport::ReadFileText(root.Output());
    EXPECT_NE(testsupport::ReadFileText(logs + "/" + log).find("Session notified us of user logout for user=" + account),
              std::string::npos)
        << serviceLog();
    EXPECT_TRUE(service->Stop()) << serviceLog();
}

} // namespace
