// The agent as the service launches it, in the sessions a machine has: the
// simulated console logged on after the service started, whose service then
// crashes and starts again; the console with a display, where the countdown
// shows and is answered by a click; and two sessions of systemd-logind of two
// users, each agent in its own. Each starts the built service in a fresh state
// root set up as run.sh sets one up, and waits on the programs' logs, files and
// windows with bounds that only guard against a hang (the idle suspend comes
// on the product's own schedule: a minute idle, found at the monitor's minute,
// on the test root's shorter minute).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "common/testsupport/AwaitFile.h"
#include "common/testsupport/XvfbServer.h"
#include "kestrovasession/tests/AgentRun.h"
#include "platform/base/HangGuard.h"
#include "platform/base/ScheduledPeriod.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/window/WindowList.h"

namespace {

using namespace agentrun;

const char kSuspend[] = "Kestrova is initiating SUSPEND";
const char kCountdown[] = "Power Change Notification";

// A state root with the agent installed; the service's log and the run's output.
class AgentSessions : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(account.empty());
        ASSERT_TRUE(root.SetUp()) << testsupport::ReadFileText(root.Output());
        ASSERT_TRUE(InstallAgent(root)) << testsupport::ReadFileText(root.Output());
    }
    std::string Everything(const std::vector<std::string>& agentLogs = {}) const
    {
        std::string text = testsupport::ReadFileText(logs) + testsupport::ReadFileText(root.Output());
        for (const std::string& log : agentLogs) text += "\n--- " + log + ":\n" + testsupport::ReadFileText(log);
        return text;
    }
    std::string Log() const { return testsupport::ReadFileText(logs); }
    // Two of the root's minutes (an idle suspend's), then the guard against a hang.
    bool AwaitService(const std::string& fragment, std::size_t count = 1) const
    {
        return AwaitLog(logs, fragment, count, plat::ScheduledPeriod(2min) + plat::testing::kHangGuard);
    }
    // The countdown on the console's simulated desktop, answered with its "Skip".
    bool SkipOnTheDesktop() const
    {
        std::optional<ListedWindow> skip;
        const bool found = testsupport::AwaitFile(
            plat::window::WindowListFilePath(),
            [&](const std::string&) {
                const std::optional<ListedWindow> dialog = FindListed(root, "#32770", {}, kCountdown);
                if (dialog) skip = FindListed(root, "Button", dialog->owner, "Skip");
                return skip.has_value();
            },
            plat::testing::kHangGuard);
        return found && Kplat(root, {"window", "/session", ConsoleSession(), "click", HandleText(skip->handle)});
    }

    std::string account = Account();
    programtest::SetUpRoot root;
    std::string logs = root.Root().Join("Logs/KestrovaQX.log");
};

// After a crash of the service the agent it launched runs on. The service
// starting again finds it holding its session and asks it to register (no agent
// that ends at once, no "Successfully restarted"), and it registers: the same
// process, within the service's start wait of 120 s. The next power change then
// asks its user, who skips it.
TEST_F(AgentSessions, AfterACrashTheRunningAgentRegistersWithTheServiceStartedAgainAndTheNextChangeAsksTheUser)
{
    ASSERT_TRUE(Kplat(root, {"session", "logon", account})) << testsupport::ReadFileText(root.Output());
    auto first = std::make_unique<ServiceRun>(root);
    ASSERT_TRUE(first->Started());
    ASSERT_TRUE(AwaitService(kRegistered)) << Everything();
    const pid_t agent = Registrations(Log()).at(0).pid;
    ASSERT_GT(agent, 0);

    ASSERT_TRUE(first->Kill());
    // What the second start logs comes after this. The first start may have
    // logged more registrations than the one awaited before the kill: a count
    // over both starts would take one of those for the second start's.
    const std::size_t firstLogged = Log().size();
    ServiceRun second(root);
    ASSERT_TRUE(second.Started());
    const bool registered = testsupport::AwaitFile(
        logs,
        [&](const std::string& text) {
            return Count(text.substr(std::min(firstLogged, text.size())), kRegistered) >= 1;
        },
        plat::ScheduledPeriod(2min) + plat::testing::kHangGuard);
    ASSERT_TRUE(registered) << Everything({AgentLog(root, account)});
    const std::string log = Log();
    const std::string since = log.substr(firstLogged);
    EXPECT_EQ(Registrations(since).at(0).pid, agent) << log;
    EXPECT_EQ(Count(log, kLaunched), 1u) << log;
    EXPECT_EQ(Count(since, kLaunched), 0u) << log;
    EXPECT_EQ(Count(since, "KestrovaSession (Process ID=" + std::to_string(agent) + ") already runs in this session"), 1u)
        << log;
    const std::optional<std::int64_t> started = TimeOfLine(since, "Logging Started", 1);
    const std::optional<std::int64_t> registeredAt = TimeOfLine(since, kRegistered, 1);
    ASSERT_TRUE(started && registeredAt) << log;
    const std::int64_t took = *registeredAt - *started;
    RecordProperty("RegisteredAfterRestartMs", static_cast<int>(took));
    std::cout << "The agent registered " << took << " ms after the restarted service's first log line\n";
    EXPECT_LT(took, 120000) << log;

    // The next change asks the user.
    const std::size_t suspends = Count(log, kSuspend);
    const std::string skipped = "\\" + account + " skipped the change to SUSPEND.";
    const std::size_t skips = Count(log, skipped);
    ASSERT_TRUE(AwaitService(kSuspend, suspends + 1)) << Everything();
    ASSERT_TRUE(SkipOnTheDesktop()) << Everything({AgentLog(root, account)});
    EXPECT_TRUE(AwaitService(skipped, skips + 1)) << Everything();
    EXPECT_EQ(Count(Log(), "Have no interface to notify KestrovaSession instance of NotifyStateChange"), 0u);
    EXPECT_TRUE(second.Stop()) << Everything();
}

// The window's place on the screen, as kestrova_xwindow prints it.
struct ScreenWindow {
    int x = 0, y = 0, width = 0, height = 0;
};

// Waits until the display shows a drawn window of the title: another session's
// countdown may have to run out its minute first, then the guard against a hang.
std::optional<ScreenWindow> AwaitWindow(const programtest::SetUpRoot& root, const std::string& display,
                                        const std::string& title)
{
    const std::string out = root.Root().Join("xwindow.txt");
    ::unlink(out.c_str());
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(plat::ScheduledPeriod(1min) + plat::testing::kHangGuard);
    const programtest::RunEnd end = programtest::Run(
        {KESTROVA_XWINDOW, display, "wait", title, std::to_string(wait.count())}, out, wait + plat::testing::kHangGuard);
    if (!end.status || !WIFEXITED(*end.status) || WEXITSTATUS(*end.status) != 0) return std::nullopt;
    ScreenWindow w;
    std::istringstream(testsupport::ReadFileText(out)) >> w.x >> w.y >> w.width >> w.height;
    return w;
}

// The idle suspend's countdown asks in cancel-on-input mode: "Skip" is its one
// button, in the middle of the bottom row (10 px of border below it).
bool ClickSkip(const programtest::SetUpRoot& root, const std::string& display, const ScreenWindow& w)
{
    return XWindow(root, {display, "click", kCountdown, std::to_string(w.width / 2), std::to_string(w.height - 26)});
}

// The session logged on with a display: the agent the service launches, and
// what it starts, run with that display, the session's id and the root's minute; the idle
// suspend's countdown opens there as the agent's own window (pictured in
// <build>/kestrovasession/agent-countdown-console.png), and a click on its
// "Skip" answers the service.
TEST_F(AgentSessions, TheCountdownOpensOnTheSessionsDisplayAndAClickThereAnswers)
{
    testsupport::XvfbServer xvfb;
    if (!xvfb.Running()) GTEST_SKIP() << xvfb.Why();
    ASSERT_TRUE(Kplat(root, {"session", "logon", account, "/display", xvfb.Display()}))
        << testsupport::ReadFileText(root.Output());
    ServiceRun service(root);
    ASSERT_TRUE(AwaitService(kRegistered)) << Everything();
    const pid_t agent = Registrations(Log()).at(0).pid;
    const std::vector<std::string> environment = EnvironmentOf(agent);
    // The test root's minute reaches the agent through the service and its launcher.
    const std::string minute =
        std::string(plat::kTestMinuteVariable) + "=" + std::to_string(programtest::kTestMinute.count());
    for (const std::string& variable : {"DISPLAY=" + xvfb.Display(), "KESTROVA_SESSION=" + ConsoleSession(), minute})
        EXPECT_NE(std::find(environment.begin(), environment.end(), variable), environment.end()) << variable;

    ASSERT_TRUE(AwaitService(kSuspend)) << Everything();
    const std::optional<ScreenWindow> window = AwaitWindow(root, xvfb.Display(), kCountdown);
    ASSERT_TRUE(window) << Everything({AgentLog(root, account)});
    const std::string picture = std::string(KESTROVA_GUI_OUTPUT) + "/agent-countdown-console.png";
    EXPECT_TRUE(XWindow(root, {xvfb.Display(), "shot", kCountdown, picture}));
    ASSERT_TRUE(ClickSkip(root, xvfb.Display(), *window));
    EXPECT_TRUE(AwaitService("\\" + account + " skipped the change to SUSPEND.")) << Everything();
    EXPECT_TRUE(service.Stop()) << Everything();
}

// Audit session ids far from those the kernel hands out to this machine's logins.
constexpr std::uint32_t kConsoleAudit = 0x3A000001u, kRemoteAudit = 0x3A000002u;

struct LogindUser {
    uid_t uid;
    std::string name;
    std::uint32_t audit;
    std::string sessionName;
};

// What Tembrixo keeps in its session's section (Tembrixo.cpp).
struct Section {
    std::uint32_t magic = 0, version = 0, target = 0, ownerPid = 0;
};

std::optional<Section> ReadSection(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    unsigned char bytes[16] = {};
    if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes)) return std::nullopt;
    auto word = [&](int at) {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes + at, sizeof v); // the section is in this machine's order
        return v;
    };
    return Section{word(0), word(4), word(8), word(12)};
}

// Two users in two sessions of systemd-logind, one at the console and one
// remote, as a real machine has them (the test's records stand at /run/systemd
// in the service's own mount namespace). Each agent the service launches knows
// its session (the program's and its hook library's copies of the desktop code
// alike): each registers for its session, its hook maps its own session's
// section (owned by its user, naming that agent's window), and a program in its
// session that turns the display off reaches it. With displays, each session's
// countdown opens on its own display (pictured in
// <build>/kestrovasession/agent-countdown-<user>.png), and a click there answers
// for that user.
TEST_F(AgentSessions, TwoUsersInLogindSessionsEachHaveTheirAgentInTheirOwnSession)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace and agents of two users need root";
    const passwd* daemon = ::getpwuid(1);
    if (daemon == nullptr) GTEST_SKIP() << "no second account (uid 1)";
    std::vector<LogindUser> users{{65534, "nobody", kConsoleAudit, "c1"}, {1, daemon->pw_name, kRemoteAudit, "c2"}};
    testsupport::XvfbServer displays[2];
    const bool pictures = displays[0].Running() && displays[1].Running();

    const std::string logind = root.Root().Join("logind");
    fs::create_directories(logind + "/sessions");
    fs::create_directories(logind + "/seats");
    std::ofstream(logind + "/seats/seat0") << "IS_SEAT0=1\nACTIVE=c1\n";
    for (std::size_t i = 0; i < users.size(); ++i) {
        const LogindUser& u = users[i];
        std::ofstream(logind + "/sessions/" + u.sessionName)
            << "UID=" << u.uid << "\nUSER=" << u.name << "\nACTIVE=1\nSTATE=active\nREMOTE=" << (i == 0 ? 0 : 1)
            << "\nTYPE=x11\nCLASS=user\nAUDIT=" << u.audit << "\nREALTIME=1767225600000000\n"
            << (pictures ? "DISPLAY=" + displays[i].Display() + "\n" : std::string());
    }

    // A machine that refuses this process a mount namespace (a container without
    // the right) cannot show the service these records.
    const programtest::RunEnd tried = programtest::Run({KESTROVA_LOGIND_RUN, logind, "/bin/true"}, root.Output());
    if (!tried.status || !WIFEXITED(*tried.status) || WEXITSTATUS(*tried.status) != 0)
        GTEST_SKIP() << "no mount namespace here: " << testsupport::ReadFileText(root.Output());
    ServiceRun service(root, {KESTROVA_LOGIND_RUN, logind});
    ASSERT_TRUE(AwaitService(kRegistered, 2)) << Everything();
    std::map<std::string, pid_t> agents;
    for (const Registration& r : Registrations(Log())) agents[r.session] = r.pid;
    std::vector<std::string> agentLogs;
    for (const LogindUser& u : users) agentLogs.push_back(AgentLog(root, u.name));

    for (std::size_t i = 0; i < users.size(); ++i) {
        const LogindUser& u = users[i];
        SCOPED_TRACE(u.name);
        const std::string session = std::to_string(u.audit);
        ASSERT_EQ(agents.count(session), 1u) << Everything(agentLogs);
        const pid_t agent = agents[session];
        const std::vector<std::string> environment = EnvironmentOf(agent);
        EXPECT_NE(std::find(environment.begin(), environment.end(), "KESTROVA_SESSION=" + session), environment.end());

        const std::string section = plat::StatePath(plat::sec::SessionFolderName(u.audit)) + "/Tembrixo.TEMBRIX";
        struct stat st {};
        ASSERT_EQ(::stat(section.c_str(), &st), 0) << section;
        EXPECT_EQ(st.st_uid, u.uid);
        const std::optional<Section> mapped = ReadSection(section);
        ASSERT_TRUE(mapped);
        EXPECT_EQ(mapped->magic, 0x4254514Bu);
        EXPECT_EQ(mapped->ownerPid, static_cast<std::uint32_t>(agent));
        EXPECT_NE(mapped->target, 0u);
        // Its start logged the hook's success before it registered.
        const std::string agentLog = testsupport::ReadFileText(agentLogs[i]);
        EXPECT_NE(agentLog.find("Initialized Tembrixo.dll."), std::string::npos) << agentLog;
        EXPECT_EQ(agentLog.find("Failed to initialize Tembrixo.dll."), std::string::npos) << agentLog;

        ASSERT_TRUE(Kplat(root, {"window", "/session", session, "post", "broadcast", "syscommand", "monitorpower",
                                 "off"}))
            << testsupport::ReadFileText(root.Output());
        EXPECT_TRUE(AwaitLog(agentLogs[i], "Session received a display turned off message.", 1,
                             plat::testing::kHangGuard))
            << Everything(agentLogs);
    }
    EXPECT_EQ(Count(Log(), kLaunched), 2u) << Log();

    if (pictures) {
        // The sessions are asked in turn: the console's user lets the countdown
        // run out (proceed), then the remote user's countdown opens, and a
        // click skips it.
        ASSERT_TRUE(AwaitService(kSuspend)) << Everything(agentLogs);
        std::optional<ScreenWindow> last;
        for (std::size_t i = 0; i < users.size(); ++i) {
            last = AwaitWindow(root, displays[i].Display(), kCountdown);
            ASSERT_TRUE(last) << users[i].name << "\n" << Everything(agentLogs);
            const std::string picture =
                std::string(KESTROVA_GUI_OUTPUT) + "/agent-countdown-" + users[i].name + ".png";
            EXPECT_TRUE(XWindow(root, {displays[i].Display(), "shot", kCountdown, picture}));
        }
        ASSERT_TRUE(ClickSkip(root, displays[1].Display(), *last));
        EXPECT_TRUE(AwaitService("\\" + users[1].name + " skipped the change to SUSPEND.")) << Everything(agentLogs);
    }
    EXPECT_TRUE(service.Stop()) << Everything(agentLogs);
}

} // namespace
