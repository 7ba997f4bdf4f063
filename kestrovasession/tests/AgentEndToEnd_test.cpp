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
#include <iterator>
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

// What `kplat window list` says: the handle of the first window of the class that
// the process owns, 0 when there is none.
std::uint32_t WindowOf(const programtest::SetUpRoot& root, pid_t pid, const std::string& windowClass)
{
    const std::string listing = root.Root().Join("windows.txt");
    const programtest::RunEnd end = programtest::Run({KPLAT_PATH, "window", "list"}, listing, 60s);
    if (!end.status || !WIFEXITED(*end.status) || WEXITSTATUS(*end.status) != 0) return 0;
    std::istringstream lines(testsupport::ReadFileText(listing));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string handle, owner, shown, cls;
        if (std::getline(fields >> std::ws, handle, '\t') && std::getline(fields, owner, '\t') &&
            std::getline(fields, shown, '\t') && std::getline(fields, cls, '\t') && cls == windowClass &&
            owner == std::to_string(pid))
            return static_cast<std::uint32_t>(std::stoul(handle, nullptr, 16));
    }
    return 0;
}

TEST(AgentEndToEnd, AnIdleSuspendRunsTheSaveScriptThatRescuesTheEditorsDocument)
{
    const std::string account = Account();
    ASSERT_FALSE(account.empty());
    programtest::SetUpRoot root;
    ASSERT_TRUE(root.SetUp()) << testsupport::ReadFileText(root.Output());
    ASSERT_TRUE(InstallAgent(root)) << testsupport::ReadFileText(root.Output());
    const std::string log = root.Root().Join("Logs/KestrovaQX.log");
    const std::string agentLog =
        root.Root().Join("Users/" + account + "/AppData/Local/Quorlan/Kestrova/Logs/KestrovaSession.log");
    auto logs = [&] {
        return testsupport::ReadFileText(log) + testsupport::ReadFileText(root.Output()) + "\n--- agent:\n" +
               testsupport::ReadFileText(agentLog);
    };

    ASSERT_TRUE(Kplat(root, {"session", "logon", account})) << testsupport::ReadFileText(root.Output());
    ServiceRun service(root);
    ASSERT_TRUE(service.Started());
    ASSERT_TRUE(AwaitLog(log, "Received a callback interface from KestrovaSession.exe", 1, 60s)) << logs();
    // The registration hands the agent the protected editor's script.
    EXPECT_TRUE(AwaitLog(agentLog, "Added script for App = Editor", 1, 60s)) << logs();

    // The session's user starts the editor (the demo's protected application) and types.
    std::vector<std::string> editor{KESTROVA_SIMAPP_PATH, "editor"};
    if (::geteuid() == 0)
        editor.insert(editor.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    const pid_t app = programtest::Spawn(editor, {}, root.Root().Join("simapp.txt"));
    ASSERT_GT(app, 0);
    // simapp prints its main window's handle once it takes messages.
    ASSERT_TRUE(testsupport::AwaitFile(
        root.Root().Join("simapp.txt"), [&](const std::string& text) { return !text.empty(); }, 60s));
    const std::uint32_t edit = WindowOf(root, app, "Edit");
    ASSERT_NE(edit, 0u) << testsupport::ReadFileText(root.Root().Join("windows.txt"));
    char handle[16];
    std::snprintf(handle, sizeof handle, "0x%08x", edit);
    ASSERT_TRUE(Kplat(root, {"window", "text", handle, "the text"})) << testsupport::ReadFileText(root.Output());

    // Idle for the profile's minute, the service suspends: the agent's save script
    // saves the text into the user's store and ends the editor before the suspend.
    ASSERT_TRUE(AwaitLog(log, "Kestrova is initiating SUSPEND", 1, 180s)) << logs();
    // The script ends it (Terminate kills it): well before the bound, after which
    // the test would kill it.
    const programtest::RunEnd ended = programtest::AwaitEnd(app, 60s);
    EXPECT_LT(ended.took, 50s) << logs();
    // The simulated machine's power journal records the suspend.
    EXPECT_TRUE(AwaitLog(root.Root().Join("power/journal.log"), "Suspend", 1, 60s)) << logs();
    const fs::path stores = root.Root().Join("Users/" + account + "/Documents/Kestrova Saved Documents");
    std::vector<fs::path> saved;
    for (const auto& store : fs::directory_iterator(stores))
        for (const auto& file : fs::directory_iterator(store.path()))
            if (file.path().filename() != "info.xml") saved.push_back(file.path());
    ASSERT_EQ(saved.size(), 1u) << logs();
    std::ifstream in(saved[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the text");
    EXPECT_NE(testsupport::ReadFileText(agentLog).find("Running script 'save-editor.vbs'"), std::string::npos) << logs();
    EXPECT_EQ(testsupport::ReadFileText(log).find("Error while loading scripts"), std::string::npos) << logs();
    EXPECT_TRUE(service.Stop()) << logs();
}

} // namespace
