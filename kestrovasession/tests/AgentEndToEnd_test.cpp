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
#include "kestrovasession/tests/AgentRun.h"
#include "common/testsupport/StoredEvents.h"
#include "kestrovaqx/Store/EventTypes.h"
#include "kestrovaqx/Store/ExceptionRecord.h"
#include "kestrovaqx/tests/ServiceProgram.h"
#include "kestrovasession/KestrovaSessionModule.h"
#include "platform/base/HangGuard.h"
#include "platform/base/ScheduledPeriod.h"
#include "platform/base/Text.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/window/WindowList.h"

namespace {

using namespace agentrun;

// A state root with the agent installed, the account logged on, and the service
// started; the agent registered and its window pumping (the log-on it posts to
// itself reached the service). Its own cases wait on nothing of the product's
// clock, and one tells a registration at once from one at the next refresh, so
// its root keeps the real minute.
class AgentEndToEnd : public ::testing::Test {
protected:
    explicit AgentEndToEnd(std::chrono::milliseconds minute = 1min) : root(minute) {}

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
        return AwaitLog(logs, fragment, count, plat::testing::kHangGuard);
    }
    bool AwaitAgent(const std::string& fragment, std::size_t count = 1) const
    {
        return AwaitLog(agentLog, fragment, count, plat::testing::kHangGuard);
    }
    std::size_t InService(const std::string& fragment) const { return Count(testsupport::ReadFileText(logs), fragment); }

    std::string account = Account();
    programtest::SetUpRoot root;
    std::string logs = root.Root().Join("Logs/KestrovaQX.log");
    std::string agentLog = AgentLog(root, account);
    std::unique_ptr<ServiceRun> service;
};

// The registration comes at once after the launch (measured on the service's
// log: about 0.4 s here, agent start included, 1.9 s for a sanitizer's agent
// under load); the console's lock, a broadcast monitor-off and the log-off reach
// the service through the agent. The bound tells a registration that waits for
// nothing from one that waits for the service's next refresh a minute later; it
// is no measure of speed, which a loaded machine would fail.
constexpr std::int64_t kRegistrationBoundMs = 30000;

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

    // The log-off reaches the service before the agent ends; the service writes
    // its line on a thread of its own, so the line is awaited.
    const std::string logout = "Session notified us of user logout for user=" + account;
    ASSERT_TRUE(Kplat(root, {"session", "logoff"})) << testsupport::ReadFileText(root.Output());
    EXPECT_TRUE(AwaitService(logout)) << Everything();

    // The service's stop commits its events: the display's among them. Its log
    // is whole then: the log-off was heard once.
    EXPECT_TRUE(service->Stop()) << Everything();
    EXPECT_EQ(InService(logout), 1u) << Everything();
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

    // The refused call is sent again from the window's queue after kplat's send
    // has returned, so both lines are awaited; once the service has stopped its
    // log is whole: one refusal, one log-off.
    const std::string refusal = "NotifyKestrovaQX - RPC_E_CANTCALLOUT_ININPUTSYNCCALL";
    const std::string logout = "Session notified us of user logout for user=" + account;
    ASSERT_TRUE(Kplat(root, {"session", "logoff", "/inputsync"})) << testsupport::ReadFileText(root.Output());
    EXPECT_TRUE(AwaitAgent(refusal)) << Everything();
    EXPECT_TRUE(AwaitService(logout)) << Everything();
    EXPECT_TRUE(service->Stop()) << Everything();
    EXPECT_EQ(Count(testsupport::ReadFileText(agentLog), refusal), 1u) << Everything();
    EXPECT_EQ(InService(logout), 1u) << Everything();
}

// The agent's log configuration changed while it runs (in the root's folder,
// which its user may only pass through) takes effect there: the level and the
// file's layout, whether written in place or renamed onto the file as an editor
// or an installation leaves it, and again after such a rename. Its start said
// nothing of the watch.
TEST_F(AgentEndToEnd, TakesItsLogConfigurationWhenItChangesWhileItRuns)
{
    ASSERT_EQ(Count(testsupport::ReadFileText(agentLog), "Log configuration file"), 0u) << Everything();
    const std::string file = root.Root().Join("Data/Config/KestrovaSessionLog.properties");
    auto properties = [](const std::string& mark) {
        return "log4j.rootLogger=DEBUG, KestrovaLogFile\n"
               "log4j.appender.KestrovaLogFile=org.apache.log4j.RollingFileAppender\n"
               "log4j.appender.KestrovaLogFile.layout=KestrovaPatternLayout\n"
               "log4j.appender.KestrovaLogFile.layout.ConversionPattern=" +
               mark + " %p %m%n\n";
    };
    const struct {
        const char* mark;
        bool renamed;
    } edits[] = {{"edited-in-place", false}, {"renamed-onto", true}, {"renamed-onto-again", true}};
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.mark);
        if (edit.renamed) {
            const std::string made = file + ".new";
            std::ofstream(made, std::ios::binary | std::ios::trunc) << properties(edit.mark);
            ASSERT_EQ(::chmod(made.c_str(), 0644), 0);
            ASSERT_EQ(::rename(made.c_str(), file.c_str()), 0);
        } else {
            std::ofstream(file, std::ios::binary | std::ios::trunc) << properties(edit.mark);
        }
        // Logged at DEBUG once the new configuration is in place.
        ASSERT_TRUE(AwaitAgent(std::string(edit.mark) + " DEBUG Log config changed.")) << Everything();
    }
}

// The demo's protected editor open in the logged-on session, as the agent
// fixture leaves it: the agent holds the editor's save script, and the session's
// user has started the editor and typed "the text" into it. The idle suspend
// comes on the test root's minute.
class AgentScriptsEndToEnd : public AgentEndToEnd {
protected:
    AgentScriptsEndToEnd() : AgentEndToEnd(programtest::kTestMinute) {}

    void SetUp() override
    {
        AgentEndToEnd::SetUp();
        if (HasFatalFailure()) return;
        // The registration hands the agent the protected editor's script.
        EXPECT_TRUE(AwaitAgent("Added script for App = Editor")) << Everything();

        std::vector<std::string> command{KESTROVA_SIMAPP_PATH, "editor"};
        if (::geteuid() == 0)
            command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        editor = programtest::Spawn(command, {}, root.Root().Join("simapp.txt"));
        ASSERT_GT(editor, 0);
        // simapp prints its main window's handle once it takes messages.
        ASSERT_TRUE(testsupport::AwaitFile(
            root.Root().Join("simapp.txt"), [&](const std::string& text) { return !text.empty(); },
            plat::testing::kHangGuard));
        const std::optional<ListedWindow> edit = FindListed(root, "Edit", std::to_string(editor));
        ASSERT_TRUE(edit) << testsupport::ReadFileText(root.Root().Join("windows.txt"));
        ASSERT_TRUE(Kplat(root, {"window", "text", HandleText(edit->handle), "the text"}))
            << testsupport::ReadFileText(root.Output());
    }
    void TearDown() override
    {
        // An editor still open goes with its test: another test's save script would act on it.
        if (editor > 0) programtest::AwaitEnd(editor, 0ms);
    }

    // Idle for the profile's minute, the service asks for the suspend: that minute
    // runs on the service's clock (the test root's minute), so the bound is its
    // two minutes and the guard.
    bool AwaitIdleSuspend() const
    {
        return AwaitLog(logs, "Kestrova is initiating SUSPEND", 1, plat::ScheduledPeriod(2min) + plat::testing::kHangGuard);
    }
    // The documents rescued into the user's stores.
    std::vector<fs::path> Rescued() const
    {
        std::vector<fs::path> saved;
        const fs::path stores = root.Root().Join("Users/" + account + "/Documents/Kestrova Saved Documents");
        std::error_code none;
        for (const auto& store : fs::directory_iterator(stores, none))
            for (const auto& file : fs::directory_iterator(store.path()))
                if (file.path().filename() != "info.xml") saved.push_back(file.path());
        return saved;
    }
    std::string Journal() const { return testsupport::ReadFileText(root.Root().Join("power/journal.log")); }

    pid_t editor = -1;
};

TEST_F(AgentScriptsEndToEnd, AnIdleSuspendRunsTheSaveScriptThatRescuesTheEditorsDocument)
{
    // The save script saves the text into the user's store and ends the editor
    // before the suspend.
    ASSERT_TRUE(AwaitIdleSuspend()) << Everything();
    // Nobody answers the countdown dialog, so the change goes ahead when its minute
    // runs out (on the agent's clock); the script then ends the editor (Terminate
    // kills it, so its end has no status to tell it from the test's kill). Past
    // the minute and the guard against a hang the test kills it: an end before
    // that is the script's.
    const auto editorBound = plat::ScheduledPeriod(1min) + plat::testing::kHangGuard;
    const programtest::RunEnd ended = programtest::AwaitEnd(editor, editorBound);
    editor = -1;
    EXPECT_LT(ended.took, editorBound) << Everything();
    // The simulated machine's power journal records the suspend.
    EXPECT_TRUE(AwaitLog(root.Root().Join("power/journal.log"), "Suspend", 1, plat::testing::kHangGuard))
        << Everything();
    const std::vector<fs::path> saved = Rescued();
    ASSERT_EQ(saved.size(), 1u) << Everything();
    std::ifstream in(saved[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the text");
    EXPECT_NE(testsupport::ReadFileText(agentLog).find("Running script 'save-editor.vbs'"), std::string::npos)
        << Everything();
    EXPECT_EQ(InService("Error while loading scripts"), 0u) << Everything();
    EXPECT_TRUE(service->Stop()) << Everything();
}

// The user skips the countdown with its "Skip" button: the service records the
// skip under the user's name, no suspend is made, and the save script does not
// run, so the editor stays open with its document unsaved.
TEST_F(AgentScriptsEndToEnd, ASkipInTheCountdownIsRecordedWithTheUsersNameAndNoSuspendIsMade)
{
    ASSERT_TRUE(AwaitIdleSuspend()) << Everything();
    // The countdown comes on the session's desktop; any change of its windows wakes the wait.
    std::optional<ListedWindow> skip;
    ASSERT_TRUE(testsupport::AwaitFile(
        plat::window::WindowListFilePath(),
        [&](const std::string&) {
            const std::optional<ListedWindow> dialog = FindListed(root, "#32770", {}, "Power Change Notification");
            if (dialog) skip = FindListed(root, "Button", dialog->owner, "Skip");
            return skip.has_value();
        },
        plat::testing::kHangGuard))
        << Everything() << testsupport::ReadFileText(root.Root().Join("windows.txt"));
    ASSERT_TRUE(Kplat(root, {"window", "/session", ConsoleSession(), "click", HandleText(skip->handle)}))
        << testsupport::ReadFileText(root.Output());

    ASSERT_TRUE(AwaitService("\\" + account + " skipped the change to SUSPEND.")) << Everything();
    EXPECT_FALSE(FindListed(root, "#32770", {}, "Power Change Notification"))
        << testsupport::ReadFileText(root.Root().Join("windows.txt"));
    // The stop commits the skip to the store; the next idle suspend is a minute away.
    EXPECT_TRUE(service->Stop()) << Everything();
    EXPECT_EQ(Journal().find("Suspend"), std::string::npos) << Journal();
    EXPECT_EQ(::waitpid(editor, nullptr, WNOHANG), 0) << "the editor ended";
    EXPECT_TRUE(Rescued().empty()) << Everything();
    EXPECT_EQ(Count(testsupport::ReadFileText(agentLog), "Running script"), 0u) << Everything();
    // The user is named as the session knows them, "<domain>\\<account>".
    std::vector<testsupport::StoredException> skips;
    for (const auto& stored : testsupport::StoredExceptions(root.Root().Join("Data/EventStore.dat")))
        if (stored.type == ExcStateChangeSkipped) skips.push_back(stored);
    ASSERT_EQ(skips.size(), 1u) << Everything();
    EXPECT_TRUE(skips[0].user.ends_with("\\" + account)) << skips[0].user;
    EXPECT_EQ(skips[0].description, "skipped SUSPEND");
}

} // namespace
