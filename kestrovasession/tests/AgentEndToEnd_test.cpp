// The built agent with the built service in a fresh state root: `kplat session
// logon` makes the service start the agent (as uid 65534 when the tests run as
// root, from a copy installed in the state root so that user can run it
// wherever the build lies), which registers; the console's changes, the
// display's power and its log-off reach the service through it, a restarted
// service has it again, and an event planted by another user is refused.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#include "common/testsupport/AwaitFile.h"
#include "common/testsupport/StoredEvents.h"
#include "kestrovaqx/Store/EventTypes.h"
#include "kestrovaqx/tests/ServiceProgram.h"
#include "kestrovasession/KestrovaSessionModule.h"
#include "platform/base/Text.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"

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

// The time of a log line, "yyyy-MM-dd HH:mm:ss,SSS" at its start, in
// milliseconds of its own day count; nothing when the line has none.
std::optional<std::int64_t> LineTimeMs(const std::string& line)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d,%3d", &y, &mo, &d, &h, &mi, &s, &ms) != 7) return std::nullopt;
    const auto day = std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(static_cast<unsigned>(mo)) /
                                           std::chrono::day(static_cast<unsigned>(d)));
    return static_cast<std::int64_t>(day.time_since_epoch().count()) * 86400000 + ((h * 60 + mi) * 60 + s) * 1000 + ms;
}

// The time of the log's `occurrence`-th line (from 1) holding the fragment.
std::optional<std::int64_t> TimeOfLine(const std::string& text, const std::string& fragment, std::size_t occurrence)
{
    std::istringstream lines(text);
    std::size_t seen = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(fragment) != std::string::npos && ++seen == occurrence) return LineTimeMs(line);
    }
    return std::nullopt;
}


std::string ConsoleSession() { return std::to_string(plat::sec::kSimulatedConsoleSessionId); }

const char kRegistered[] = "Received a callback interface from KestrovaSession.exe";
const char kLaunched[] = "Successfully restarted KestrovaSession";

// A state root with the agent installed, the account logged on, and the service
// started; the agent registered and its window pumping (the log-on it posts to
// itself reached the service).
class AgentEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(account.empty());
        ASSERT_TRUE(root.SetUp()) << testsupport::ReadFileText(root.Output());
        ASSERT_TRUE(InstallAgent(root)) << testsupport::ReadFileText(root.Output());
        // Logged on first: the service's start finds the session at once (a later
        // log-on waits for the map's next poll).
        ASSERT_TRUE(Kplat(root, {"session", "logon", account})) << testsupport::ReadFileText(root.Output());
        ASSERT_TRUE(StartService());
        ASSERT_TRUE(AwaitService(kRegistered)) << Everything();
        ASSERT_TRUE(AwaitService("Session notified us of user login for user=" + account)) << Everything();
    }

    bool StartService()
    {
        service = std::make_unique<ServiceRun>(root);
        return service->Started();
    }
    std::string Everything() const
    {
        return testsupport::ReadFileText(logs) + testsupport::ReadFileText(root.Output()) + "\n--- agent:\n" +
               testsupport::ReadFileText(agentLog);
    }
    bool AwaitService(const std::string& fragment, std::size_t count = 1) const
    {
        return AwaitLog(logs, fragment, count, 60s);
    }
    bool AwaitAgent(const std::string& fragment, std::size_t count = 1) const
    {
        return AwaitLog(agentLog, fragment, count, 60s);
    }
    std::size_t InService(const std::string& fragment) const { return Count(testsupport::ReadFileText(logs), fragment); }

    std::string account = Account();
    programtest::SetUpRoot root;
    std::string logs = root.Root().Join("Logs/KestrovaQX.log");
    std::string agentLog =
        root.Root().Join("Users/" + account + "/AppData/Local/Quorlan/Kestrova/Logs/KestrovaSession.log");
    std::unique_ptr<ServiceRun> service;
};

// The registration comes within a second of the launch (measured on the
// service's log: about 0.4 s here, agent start included); the console's lock, a
// broadcast monitor-off and the log-off reach the service through the agent.
// A sanitizer's agent takes longer only to start (1.9 s seen under load), so its
// bound stays well below the relaunch's 90 s and shows the registration is not
// waiting for anything.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTROVA_SANITIZED_AGENT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(KESTROVA_SANITIZED_AGENT)
constexpr std::int64_t kRegistrationBoundMs = 5000;
#else
constexpr std::int64_t kRegistrationBoundMs = 1000;
#endif

TEST_F(AgentEndToEnd, RegistersAtOnceAndReportsTheSessionTheDisplayAndTheLogOff)
{
    const std::string log = testsupport::ReadFileText(logs);
    const std::optional<std::int64_t> launched = TimeOfLine(log, kLaunched, 1);
    const std::optional<std::int64_t> registered = TimeOfLine(log, kRegistered, 1);
    ASSERT_TRUE(launched && registered) << log;
    EXPECT_LT(*registered - *launched, kRegistrationBoundMs) << log;

    ASSERT_TRUE(Kplat(root, {"session", "lock"}));
    EXPECT_TRUE(AwaitService("Session notified us of WTS_SESSION_LOCK for user=" + account)) << Everything();

    // A program that turns the displays off broadcasts it; the agent's hook hears it.
    ASSERT_TRUE(Kplat(root, {"window", "/session", ConsoleSession(), "post", "broadcast", "syscommand", "monitorpower",
                             "off"}))
        << testsupport::ReadFileText(root.Output());
    EXPECT_TRUE(AwaitAgent("Session received a display turned off message.")) << Everything();
    EXPECT_TRUE(AwaitService("Received notification that the display state changed to Off.")) << Everything();

    // The log-off reaches the service before the agent ends (kplat waits for it).
    ASSERT_TRUE(Kplat(root, {"session", "logoff"})) << testsupport::ReadFileText(root.Output());
    EXPECT_EQ(InService("Session notified us of user logout for user=" + account), 1u) << Everything();

    // The service's stop commits its events: the display's among them.
    EXPECT_TRUE(service->Stop()) << Everything();
    const auto events = testsupport::StoredEvents(root.Root().Join("Data/EventStore.dat"));
    EXPECT_NE(std::find(events.begin(), events.end(), std::pair<int, int>{EventDisplayOff, CauseNone}), events.end());
}

// A service that stops ends the session's agents; started again, it has an agent
// again. An event the session's user planted in place of the service's is
// refused: it makes no registration. A log-off whose call is refused while the
// system waits for the window's answer (input-synchronous) is posted again, and
// the service still hears of it.
TEST_F(AgentEndToEnd, ARestartedServiceHasTheAgentAgainWhichRefusesAPlantedEventAndRetriesARefusedLogOff)
{
    ASSERT_TRUE(service->Stop()) << Everything();
    const bool planting = ::geteuid() == 0; // only root can plant as another user
    const std::string folder = plat::StatePath(plat::sec::SessionFolderName(plat::sec::kSimulatedConsoleSessionId));
    const std::string event = folder + "/" + plat::Utf16ToUtf8(kSessionEventPrefix) + ConsoleSession();
    const uid_t user = 65534;
    // Made beside it and moved in, so each planted file is a new one.
    auto plant = [&] {
        const std::string made = folder + "/planted";
        return ::mkfifo(made.c_str(), 0600) == 0 && ::chown(made.c_str(), user, user) == 0 &&
               ::rename(made.c_str(), event.c_str()) == 0;
    };
    if (planting) {
        ASSERT_TRUE(plant()) << event;
    }

    ASSERT_TRUE(StartService());
    ASSERT_TRUE(AwaitService(kRegistered, 2)) << Everything();
    ASSERT_TRUE(AwaitService("Session notified us of user login for user=" + account, 2)) << Everything();
    if (planting) {
        const std::string refused = "Refused the session event " + event + ": it belongs to uid 65534";
        EXPECT_TRUE(AwaitAgent(refused)) << Everything();
        // Another one planted in its place wakes the agent's watch and is refused
        // too; neither makes a registration.
        ASSERT_TRUE(plant());
        EXPECT_TRUE(AwaitAgent(refused, 2)) << Everything();
        EXPECT_EQ(InService(kRegistered), 2u) << Everything();
        ::unlink(event.c_str());
    }

    ASSERT_TRUE(Kplat(root, {"session", "logoff", "/inputsync"})) << testsupport::ReadFileText(root.Output());
    EXPECT_EQ(Count(testsupport::ReadFileText(agentLog), "NotifyKestrovaQX - RPC_E_CANTCALLOUT_ININPUTSYNCCALL"), 1u)
        << Everything();
    EXPECT_EQ(InService("Session notified us of user logout for user=" + account), 1u) << Everything();
    EXPECT_TRUE(service->Stop()) << Everything();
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

TEST(AgentScriptsEndToEnd, AnIdleSuspendRunsTheSaveScriptThatRescuesTheEditorsDocument)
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
    // Nobody answers the countdown dialog, so the change goes ahead when its minute
    // runs out; the script then ends the editor (Terminate kills it), well before
    // the bound, after which the test would kill it.
    const programtest::RunEnd ended = programtest::AwaitEnd(app, 150s);
    EXPECT_LT(ended.took, 120s) << logs();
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
