// The notification-area program's life in its session, as the session has it
// (TbniSessionRun.h: the built service starts the built agent for `kplat
// session logon`, the agent starts the program on the test's display and
// panel). However its starts come, several at once included, one instance runs;
// however busy it is at the log-off, it ends with its session, and nothing of
// the session runs on.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/sync/Sync.h"
#include "tbni/kestrovaqxtbni/tests/session/TbniSessionRun.h"

namespace {

using namespace tbnisession;

const char kShown[] = "KestrovaQXTBNI is shown.";
const char kAsked[] = "KestrovaQXTBNI is asked to be ";
// A start of the program, as the agent logs it ("Started <folder>/bin/KestrovaQXTBNI -install ...").
const char kLaunched[] = "/bin/KestrovaQXTBNI -";
// What the service logs of each request for the icon: sent to the session's
// agent, or not (no agent registered yet, or the call failed).
const char kShowIconSent[] = "Successfully notified all KestrovaSession instances of NotifyShowTBNI";
const char kShowIconNoAgent[] = "Have no interface to notify KestrovaSession instance of NotifyShowTBNI";
const char kShowIconFailed[] = "Failed to notify KestrovaSession instance of NotifyShowTBNI";
// The event through which the service asks the session's agent to register, after the session's id.
const char kSessionEventPrefix[] = "QX_0C25F4B5_3506_494c_BAC5_F5C5452C7C05_";

// The service's log from its n-th start on.
std::string SinceServiceStart(const std::string& text, std::size_t serviceStarts)
{
    std::size_t at = std::string::npos;
    for (std::size_t n = 0; n < serviceStarts; ++n) {
        at = text.find("Logging Started", at == std::string::npos ? 0 : at + 1);
        if (at == std::string::npos) return {};
    }
    return text.substr(at);
}

class TbniLifetime : public TbniInSession {
protected:
    // The session's programs write to the service's output: a sanitizer's
    // report there fails the case even when the program it ended was to end.
    void TearDown() override
    {
        const std::string output = testsupport::ReadFileText(root.Output());
        EXPECT_EQ(Count(output, "Sanitizer:") + Count(output, "runtime error:"), 0u) << output;
    }
    std::string AgentLog() const { return testsupport::ReadFileText(userLogs + "/KestrovaSession.log"); }

    // The program's processes in the session: those whose program is the
    // installed one (the script the agent starts runs it in its own place),
    // but for a child one of them forked and that has not run its own program
    // yet (the libraries' helpers, a sanitizer's symbolizer): that is the same
    // instance.
    std::vector<pid_t> TrayProcesses() const
    {
        const fs::path tray = fs::path(root.Root().Join("Agent")) / "tray" / "KestrovaQXTBNI";
        std::vector<pid_t> running;
        for (const pid_t pid : ProcessesOfTheRoot(SessionUid(), root.Root().Path())) {
            std::error_code none;
            if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", none) == tray) running.push_back(pid);
        }
        std::vector<pid_t> found;
        for (const pid_t pid : running)
            if (std::find(running.begin(), running.end(), ParentOf(pid)) == running.end()) found.push_back(pid);
        return found;
    }
    // The process's parent (from /proc/<pid>/stat, past the name's closing parenthesis); 0 when gone.
    static pid_t ParentOf(pid_t pid)
    {
        const std::string stat = testsupport::ReadFileText("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t end = stat.rfind(')');
        if (end == std::string::npos || end + 4 >= stat.size()) return 0;
        return static_cast<pid_t>(std::atoi(stat.c_str() + end + 4)); // ") S <ppid>"
    }

    // The program's windows on the session's desktop, with their processes.
    std::vector<pid_t> TrayWindowOwners() const
    {
        std::vector<pid_t> owners;
        for (const ListedWindow& w : ListedOfClass("KESTROVAQXTBNI")) owners.push_back(w.owner);
        return owners;
    }

    // The agent's starts of the program, in the order of its log ("Started
    // <folder>/bin/KestrovaQXTBNI -install (process N).").
    struct AgentStart {
        std::size_t at = 0; // where its line is in the agent's log
        bool install = false; // "-install", else "-uninstall"
        pid_t pid = -1;
    };
    static std::vector<AgentStart> AgentStarts(const std::string& log)
    {
        std::vector<AgentStart> starts;
        for (std::size_t at = log.find("Started "); at != std::string::npos; at = log.find("Started ", at + 1)) {
            const std::string line = log.substr(at, log.find('\n', at) - at);
            const std::size_t launched = line.find(kLaunched);
            const std::size_t process = line.find(" (process ");
            if (launched == std::string::npos || process == std::string::npos) continue;
            const std::string parameter = line.substr(launched + std::strlen(kLaunched) - 1);
            starts.push_back({at, parameter.starts_with("-install "), std::atoi(line.c_str() + process + 10)});
        }
        return starts;
    }

    // What the agent's starts since `from` (a point in its log where the
    // session ran `running`, or no instance) leave, by the program's
    // one-instance rule: a start of "-install" that finds no instance running
    // is the one that runs on, until a start of "-uninstall" has ended it; one
    // that finds an instance running ends at once.
    struct Instances {
        std::optional<pid_t> kept;
        std::set<pid_t> ending; // starts that found an instance running
    };
    static Instances InstancesSince(const std::string& log, std::size_t from, std::optional<pid_t> running)
    {
        Instances instances{running, {}};
        for (const AgentStart& start : AgentStarts(log)) {
            if (start.at < from) continue;
            if (!start.install) {
                instances.kept.reset();
            } else if (instances.kept) {
                instances.ending.insert(start.pid);
            } else {
                instances.kept = start.pid;
            }
        }
        return instances;
    }

    // Exactly one instance runs once the agent's starts have settled: the one
    // its starts since `from` leave (InstancesSince), with the program's one
    // window. A start that found an instance running may still be on its way
    // out then: it makes its window before it finds the mutex taken, and the
    // agent takes the start as settled once that window is there. A
    // registration that comes late (the service signals the agent twice at its
    // start) asks for the icon once more and makes such a start after the last
    // one awaited. Each one seen is awaited by its own end. The instance, or
    // nothing after a failure.
    std::optional<pid_t> OnlyInstance(std::size_t from, std::optional<pid_t> running = std::nullopt) const
    {
        // Windows first: a process whose window is listed is among the processes now, or has ended.
        const std::vector<pid_t> owners = TrayWindowOwners();
        const std::vector<pid_t> trays = TrayProcesses();
        std::set<pid_t> seen(owners.begin(), owners.end());
        seen.insert(trays.begin(), trays.end());
        // The agent logs a start once its process is under way: a process may
        // be seen before the line of its start.
        Instances instances;
        const bool logged = testsupport::AwaitFile(
            userLogs + "/KestrovaSession.log",
            [&](const std::string& text) {
                instances = InstancesSince(text, from, running);
                std::set<pid_t> known;
                for (const AgentStart& start : AgentStarts(text)) known.insert(start.pid);
                if (running) known.insert(*running);
                return std::all_of(seen.begin(), seen.end(), [&](pid_t pid) { return known.count(pid) != 0; });
            },
            kBound);
        EXPECT_TRUE(logged) << "a process of the program runs, or has a window, that the agent did not start\n"
                            << Everything();
        if (!instances.kept) {
            ADD_FAILURE() << "the agent's starts leave no instance running\n" << Everything();
            return std::nullopt;
        }
        const pid_t kept = *instances.kept;
        const bool runs = std::count(trays.begin(), trays.end(), kept) == 1;
        const bool shown = std::count(owners.begin(), owners.end(), kept) == 1;
        EXPECT_TRUE(runs) << "instance " << kept << " does not run\n" << Everything();
        EXPECT_TRUE(shown) << "instance " << kept << " has not the one window\n" << Everything();
        bool othersEnd = true;
        for (const pid_t pid : seen) {
            if (pid == kept) continue;
            if (instances.ending.count(pid) == 0) {
                ADD_FAILURE() << "process " << pid << " runs or has a window beside instance " << kept
                              << ", and is no start that found it running\n" << Everything();
                othersEnd = false;
            } else if (!AwaitGone(pid, kBound)) {
                ADD_FAILURE() << "process " << pid << ", a start that found instance " << kept
                              << " running, still runs\n" << Everything();
                othersEnd = false;
            }
        }
        if (!runs || !shown || !othersEnd) return std::nullopt;
        return kept;
    }

    // Once the service that runs now has applied its profile (hidden, then
    // shown, as every start of the service asks within milliseconds of the
    // agent's registration) and registered the agent (which hands it the stored
    // setting, whichever came first), every request this start of the service
    // sent the agent by then has reached it, and its last start has settled with
    // the program shown. A second registration may still come (and ask for the
    // icon shown): see OnlyInstance.
    //
    // Only this start's requests are counted, against the agent's lines from
    // `agentFrom` on (its log's size before this start of the service): the
    // kill that ended an earlier start may have cut a registration it had
    // logged before its request for the icon reached the agent, which then
    // never asks for it.
    bool AwaitShownAfterServiceStart(std::size_t serviceStarts, std::size_t agentFrom) const
    {
        std::size_t sent = 0;
        const bool applied = testsupport::AwaitFile(
            logs,
            [&](const std::string& text) {
                const std::string since = SinceServiceStart(text, serviceStarts);
                if (Count(since, kRegistered) == 0 ||
                    Count(since, kShowIconSent) + Count(since, kShowIconNoAgent) + Count(since, kShowIconFailed) < 2)
                    return false;
                // Each registration and each request that found the agent reached it.
                sent = Count(since, kRegistered) + Count(since, kShowIconSent);
                return true;
            },
            kBound);
        return applied && testsupport::AwaitFile(
                              userLogs + "/KestrovaSession.log",
                              [&](const std::string& whole) {
                                  const std::string text = whole.substr(std::min(agentFrom, whole.size()));
                                  if (Count(text, kAsked) < sent) return false;
                                  const std::size_t asked = text.rfind(kAsked);
                                  const std::size_t shown = text.rfind(kShown);
                                  return text.compare(asked + std::strlen(kAsked), 5, "shown") == 0 &&
                                         shown != std::string::npos && shown > asked &&
                                         text.find(kLaunched, shown) == std::string::npos;
                              },
                              kBound);
    }

    // The service killed as a crash kills it and started again; the agent's log
    // up to then (AwaitShownAfterServiceStart's `agentFrom`).
    std::size_t RestartService()
    {
        service->Kill();
        const std::size_t agentLogged = AgentLog().size();
        service = std::make_unique<ServiceRun>(root);
        return agentLogged;
    }

    // The agent asked to register once more (its session's event set, as the
    // service's second signal at a start sets it), and the service stopped as
    // soon as it has logged that registration: its request for the icon follows
    // its call that hands the agent its scripts, which the agent answers only
    // after calls of its own back to the service, so it is left for the next
    // kill to cut (a machine loaded enough to let it through before the stop
    // makes the next start an ordinary one).
    bool StopWithARegistrationUnanswered(std::size_t serviceStarts) const
    {
        const std::size_t before = Count(SinceServiceStart(testsupport::ReadFileText(logs), serviceStarts), kRegistered);
        const std::string id = std::to_string(plat::sec::kSimulatedConsoleSessionId);
        plat::sync::HANDLE event =
            plat::sync::OpenEvent(plat::Utf8ToUtf16("Session\\" + id + "\\" + kSessionEventPrefix + id));
        const bool set = event != nullptr && plat::sync::SetEvent(event);
        if (event != nullptr) plat::sync::CloseHandle(event);
        if (!set) {
            ADD_FAILURE() << "the session's event could not be set (" << plat::GetLastError() << ")";
            return false;
        }
        const bool registered = testsupport::AwaitFile(
            logs,
            [&](const std::string& text) {
                return Count(SinceServiceStart(text, serviceStarts), kRegistered) > before && service->Freeze();
            },
            kBound);
        EXPECT_TRUE(registered) << "the agent did not register again";
        return registered;
    }

    // Runs the installed program (the agent's script) with the switch, as the
    // session's user in the session, as the agent starts it.
    pid_t StartInSession(const std::string& parameter) const
    {
        std::vector<std::string> command{root.Root().Join("Agent/bin/KestrovaQXTBNI"), parameter};
        if (::geteuid() == 0)
            command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(SessionUid()),
                                             "--regid=" + std::to_string(SessionUid()), "--clear-groups", "--"});
        return programtest::Spawn(command,
                                  {"KESTROVA_SESSION=" + std::to_string(plat::sec::kSimulatedConsoleSessionId)},
                                  root.Output());
    }
};

// The service asks the agent for the icon hidden and shown again within
// milliseconds of each start (the registration's stored setting, then its
// profile's): a service started again and again (after a crash, as a person
// restarts it), one of its kills cutting a registration it had logged before
// that registration's request for the icon, leaves one program running, the one
// the panel shows. Then the program's own handshake: starts of the program
// asked at once while it runs leave it alone, and a start right after a quit
// request has ended finds the session without the old instance and stays.
TEST_F(TbniLifetime, SeveralStartsAskedAtOnceLeaveExactlyOneProgramRunning)
{
    ASSERT_TRUE(AwaitShownAfterServiceStart(1, 0)) << Everything();
    for (std::size_t start = 2; start <= 6; ++start) {
        // One start's registration is cut by the kill that ends it.
        if (start == 4) {
            ASSERT_TRUE(StopWithARegistrationUnanswered(start - 1)) << Everything();
        }
        const std::size_t agentLogged = RestartService();
        ASSERT_TRUE(service->Started());
        ASSERT_TRUE(AwaitShownAfterServiceStart(start, agentLogged)) << Everything();
        SCOPED_TRACE("service start " + std::to_string(start));
        ASSERT_TRUE(OnlyInstance(0));
    }
    EXPECT_EQ(Count(AgentLog(), "Could not execute"), 0u) << Everything();

    // Four starts at once while the program runs: each ends at once, the
    // running one stays.
    const std::optional<pid_t> running = OnlyInstance(0);
    ASSERT_TRUE(running);
    std::vector<pid_t> starts;
    for (int i = 0; i < 4; ++i) starts.push_back(StartInSession("-install"));
    for (const pid_t pid : starts) {
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(Succeeded(programtest::AwaitEnd(pid, kBound))) << Everything();
    }
    EXPECT_EQ(OnlyInstance(0), running);

    // A quit request ends once the running instance has: the start right after
    // it is the one that stays.
    ASSERT_TRUE(Succeeded(programtest::AwaitEnd(StartInSession("-uninstall"), kBound))) << Everything();
    EXPECT_TRUE(AwaitGone(*running, 0ms)) << Everything();
    const std::size_t agentLogged = AgentLog().size();
    const pid_t next = StartInSession("-install");
    ASSERT_GT(next, 0);
    const bool shown = testsupport::AwaitFile(
        root.Root().Join("sessions/" + std::to_string(plat::sec::kSimulatedConsoleSessionId) + "/windows.txt"),
        [&](const std::string&) {
            const std::vector<pid_t> owners = TrayWindowOwners();
            return std::count(owners.begin(), owners.end(), next) != 0;
        },
        kBound);
    EXPECT_TRUE(shown) << Everything();
    EXPECT_EQ(OnlyInstance(agentLogged, next), next);
    ::kill(next, SIGTERM);
    programtest::AwaitEnd(next, kBound);
}

// The program ends (as its menu's Exit ends it) while the agent takes no call,
// and the service is started again meanwhile: both its requests for the icon
// find no agent. The agent, once it registers, is handed the stored setting,
// the one it had shown before: that request starts the program again.
TEST_F(TbniLifetime, AnAgentThatRegistersAfterTheIconWasAskedForStartsTheProgramAgain)
{
    ASSERT_TRUE(AwaitShownAfterServiceStart(1, 0)) << Everything();
    const std::optional<ListedWindow> agent = FindListed("KESTROVASESSION");
    ASSERT_TRUE(agent) << Everything();
    const std::optional<pid_t> before = OnlyInstance(0);
    ASSERT_TRUE(before);

    ASSERT_EQ(::kill(agent->owner, SIGSTOP), 0);
    ASSERT_TRUE(Succeeded(programtest::AwaitEnd(StartInSession("-quit"), kBound))) << Everything();
    ASSERT_TRUE(AwaitGone(*before, kBound)) << Everything();
    // The session runs no instance from here on in the agent's log.
    const std::size_t agentLogged = RestartService();
    ASSERT_TRUE(service->Started());
    const bool unanswered = testsupport::AwaitFile(
        logs, [](const std::string& text) { return Count(SinceServiceStart(text, 2), kShowIconNoAgent) >= 2; },
        kBound);
    ::kill(agent->owner, SIGCONT);
    ASSERT_TRUE(unanswered) << Everything();

    ASSERT_TRUE(AwaitShownAfterServiceStart(2, agentLogged)) << Everything();
    const std::optional<pid_t> again = OnlyInstance(agentLogged);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *before);
    EXPECT_EQ(Count(SinceServiceStart(testsupport::ReadFileText(logs), 2), kShowIconSent), 0u) << Everything();
}

// The session ends without the log-off's messages reaching its programs (as
// for an agent the service started while they went round): its folder goes,
// and the agent and the program end with it.
TEST_F(TbniLifetime, ASessionWhoseMessagesWereMissedEndsItsAgentAndProgramWithItsFolder)
{
    ASSERT_TRUE(AwaitShownAfterServiceStart(1, 0)) << Everything();
    const std::optional<ListedWindow> agent = FindListed("KESTROVASESSION");
    ASSERT_TRUE(agent) << Everything();
    const std::optional<pid_t> tray = OnlyInstance(0);
    ASSERT_TRUE(tray);

    ASSERT_TRUE(Kplat({"session", "clear"})) << testsupport::ReadFileText(root.Output());
    EXPECT_TRUE(AwaitGone(*tray, kBound)) << Everything();
    EXPECT_TRUE(AwaitGone(agent->owner, kBound)) << Everything();
    EXPECT_NE(AgentLog().find("The session's folder is gone; the agent ends with its session."), std::string::npos)
        << Everything();
    EXPECT_EQ(ProcessesOfTheRoot(SessionUid(), root.Root().Path()), std::vector<pid_t>{}) << Everything();
}

// How the program is kept busy while the session's user logs off, after a
// resume with its status pop-up open.
enum class Busy {
    ErrorBox,        // the resume's check failed (the service crashed): its error box is open over the pop-up
    StoppedAWhile,   // it takes no message through the whole log-off, and goes on afterwards
    StoppedNoAgent,  // the same, its agent gone (killed) before
    StoppedForGood,  // it never takes a message again
};

struct BusyCase {
    const char* name;
    Busy busy;
    const char* trayLine; // what the program's log says of its end (nullptr: whichever way comes first)
    bool endedByAgent;    // the agent ended its process
};

void PrintTo(const BusyCase& c, std::ostream* out) { *out << c.name; }

class TbniBusyAtLogOff : public TbniLifetime, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(TbniBusyAtLogOff, ItEndsWithTheSessionAndNothingOfTheSessionRunsOn)
{
    const BusyCase& c = GetParam();
    ASSERT_TRUE(AwaitShownAfterServiceStart(1, 0)) << Everything();
    const std::optional<ListedWindow> agent = FindListed("KESTROVASESSION");
    ASSERT_TRUE(agent) << Everything();
    const std::optional<pid_t> instance = OnlyInstance(0);
    ASSERT_TRUE(instance);
    const pid_t tray = *instance;

    // The pop-up, as the icon's middle click opens it.
    ASSERT_TRUE(tbnitest::CallItem(desktop.Bus(), item.first, item.second, "org.kde.StatusNotifierItem",
                                   "SecondaryActivate", g_variant_new("(ii)", 0, 0)));
    ASSERT_TRUE(display.AwaitShown("Kestrova Client", kBound)) << Everything();
    if (c.busy == Busy::ErrorBox) service->Kill();
    if (c.busy == Busy::StoppedNoAgent) {
        ASSERT_EQ(::kill(agent->owner, SIGKILL), 0);
        ASSERT_TRUE(AwaitGone(agent->owner, kBound));
    }
    // The resume reaches the program's window, which checks its session's
    // rescued documents with the service.
    ASSERT_TRUE(Kplat({"sc", "power", "resumeautomatic"})) << testsupport::ReadFileText(root.Output());
    if (c.busy == Busy::ErrorBox) {
        ASSERT_TRUE(display.AwaitShown("Error", kBound)) << Everything();
    } else {
        ASSERT_EQ(::kill(tray, SIGSTOP), 0);
    }

    ASSERT_TRUE(Kplat({"session", "logoff"})) << testsupport::ReadFileText(root.Output());
    if (c.busy == Busy::StoppedAWhile || c.busy == Busy::StoppedNoAgent) {
        ASSERT_EQ(::kill(tray, SIGCONT), 0);
    }
    EXPECT_TRUE(AwaitGone(tray, kBound)) << Everything();
    EXPECT_TRUE(AwaitGone(agent->owner, kBound)) << Everything();
    // Whatever else the session still has ends with it, each awaited by its
    // own end: an agent the service started again once the resume found the
    // killed one gone, maybe while the log-off's messages went round, ends
    // once the session's folder goes.
    for (const pid_t pid : ProcessesOfTheRoot(SessionUid(), root.Root().Path()))
        EXPECT_TRUE(AwaitGone(pid, kBound)) << "process " << pid << " of the session runs on\n" << Everything();
    EXPECT_EQ(ProcessesOfTheRoot(SessionUid(), root.Root().Path()), std::vector<pid_t>{}) << Everything();
    if (c.trayLine != nullptr) {
        EXPECT_NE(TrayLogs().find(c.trayLine), std::string::npos) << Everything();
    }
    EXPECT_EQ(Count(AgentLog(), "after its session ended; it was ended."), c.endedByAgent ? 1u : 0u) << Everything();
}

INSTANTIATE_TEST_SUITE_P(
    Table, TbniBusyAtLogOff,
    ::testing::Values(
        BusyCase{"AnErrorBoxOverThePopup", Busy::ErrorBox, "The session ends; the program ends with it.", false},
        BusyCase{"StoppedThroughTheLogOff", Busy::StoppedAWhile, nullptr, false},
        BusyCase{"StoppedThroughTheLogOffWithoutItsAgent", Busy::StoppedNoAgent,
                 "The session's folder is gone; the program ends with its session.", false},
        BusyCase{"StoppedForGood", Busy::StoppedForGood, nullptr, true}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
