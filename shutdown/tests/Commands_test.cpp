// The command line of QXExit as an administrator's tool: what each line asks of
// the machine (read back from the power journal), and its exit code.
#include "shutdown/Commands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/Clock.h"
#include "platform/base/WinError.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/osversion/OsVersion.h"
#include "platform/power/PowerPolicy.h"
#include "platform/power/PowerSchemeStore.h"
#include "platform/registry/Registry.h"
#include "platform/window/WindowCalls.h"
#include "shutdown/ServiceProtocol.h"
#include "shutdown/tests/ProtocolTestSupport.h"

using namespace qxexittest;

namespace {

void SetDword(std::u16string_view keyName, std::u16string_view name, DWORD value)
{
    plat::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, keyName, KEY_ALL_ACCESS), ERROR_SUCCESS);
    const BYTE data[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                          static_cast<BYTE>(value >> 24)};
    ASSERT_EQ(plat::RegSetValueEx(key, name, REG_DWORD, data, sizeof data), ERROR_SUCCESS);
}

constexpr std::u16string_view kPowerKey = u"Software\\KestrovaPlatform\\Power";
constexpr std::u16string_view kVersionKey = u"Software\\KestrovaPlatform\\WindowsVersion";

struct CommandRun {
    int exitCode = -1;
    std::string output;
    std::string errors;
    std::vector<plat::PowerJournalEntry> journal;
};

class CommandsTest : public ::testing::Test {
protected:
    CommandRun Start(const std::vector<std::string>& arguments)
    {
        EXPECT_EQ(plat::ClearPowerJournal(), ERROR_SUCCESS);
        std::ostringstream out, errors;
        CommandRun run;
        run.exitCode = QXExitMain(arguments, plat::Clock(), out, errors);
        run.output = out.str();
        run.errors = errors.str();
        run.journal = Journal();
        return run;
    }
    static std::string Actions(const CommandRun& run)
    {
        std::string text;
        for (const auto& e : run.journal) text += (text.empty() ? "" : "; ") + e.action + " " + e.detail;
        return text;
    }

    plat::testing::TempStateRoot m_root;
};

TEST_F(CommandsTest, EachLineAsksForItsPowerActionAndEndsWithItsExitCode)
{
    const struct {
        std::vector<std::string> arguments;
        int exitCode;
        std::string actions; // the journal, "<action> <detail>; ..."
    } cases[] = {
        {{"Shutdown"}, 0, "Shutdown flags=1 reason=0"},
        {{"PowerOff", "Force"}, 0, "PowerOff flags=12 reason=0"},
        {{"Reboot", "ForceIfHung"}, 0, "Reboot flags=18 reason=0"},
        {{"reboot", "forceifhung"}, 0, "Reboot flags=18 reason=0"},
        {{"Logout"}, 0, "LogOff flags=0 reason=0"},
        {{"Logout", "Force"}, 0, "LogOff flags=4 reason=0"},
        {{"Leave"}, 0, "LogOff flags=0 reason=0"}, // any L-word but "Lock"
        {{"Force"}, 1, ""},
        {{"Sleep"}, 0, "Shutdown flags=1 reason=0"}, // "S" without "Su"
        {{"Off"}, 0, "PowerOff flags=8 reason=0"},
        {{"Shutdown", "Xyz"}, 0, ""},              // the usage text
        {{"Shutdown", ""}, 0, ""},                 // an empty word is no command either
        {{"Suspend"}, 1, "Suspend force=0 wakeupEventsDisabled=0"},
        {{"Suspend2k", "Force", "DisableWake"}, 1, "Suspend force=1 wakeupEventsDisabled=1"},
        {{"Suspend9x"}, 1, "Suspend force=0 call=SetSystemPowerState"},
        {{"Suspend9x", "ForceIfHung"}, 1, "Suspend force=1 call=SetSystemPowerState"},
        {{"Hibernate"}, 1, "Hibernate force=0 wakeupEventsDisabled=0"},
        {{"Suspend", "Shutdown"}, 1, "Suspend force=0 wakeupEventsDisabled=0"}, // a sleep ends the run
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const CommandRun run = Start(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(Actions(run), c.actions);
    }
}

TEST_F(CommandsTest, UnknownWordsShowTheUsageTextVerbatim)
{
    const CommandRun run = Start({"Shutdown", "Xyz"});
    EXPECT_EQ(run.exitCode, 0);
    const std::string usage = run.output;
    const std::string start = "QXExit Information\nQXExit v5.0.0.274 - Kestrova Shutdown Utility\n\nCommand Line Op";
    EXPECT_EQ(usage.substr(0, start.size()), start);
    for (const char* line :
         {"\n     Logout = Logout Current User\n", "\n  * Lock = Lock Workstation (Win2000/XP)\n\nOther Options:\n",
          "\n                       Battery Discharge Policy to Hibernate [Admin Only]\n",
          "\n     Kill process ...  = Kill Process(es) by Process Name or PID\n",
          "\n  * Initiate  [@host]  [#timeout]  [%reason]  [Msg]  [User]  [Passwd]  =\n",
          "\n   -- or --   QXExit  WAKE  01:23:45:67:89:AB  192.168.1.255  9  7F5E9C41\n"}) {
        EXPECT_NE(usage.find(line), std::string::npos) << line;
    }
    // 35 lines below the banner, the last without its own line feed.
    const std::string text = UsageText();
    EXPECT_EQ(text.find("7F5E9C41\n"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 34);
}

TEST_F(CommandsTest, OldStyleSleepFollowsTheWindowsFamilyWhenTheWordDoesNotSay)
{
    SetDword(kVersionKey, u"PlatformId", VER_PLATFORM_WIN32_WINDOWS);
    SetDword(kVersionKey, u"MinorVersion", 10);
    EXPECT_EQ(Actions(Start({"Suspend"})), "Suspend force=0 call=SetSystemPowerState");
    EXPECT_EQ(Actions(Start({"Suspend2k"})), "Suspend force=0 wakeupEventsDisabled=0");
}

TEST_F(CommandsTest, SleepHappensOnlyWhenTheMachineAllowsItOrChecksAreSkipped)
{
    SetDword(kPowerKey, u"HibernateEnabled", 0);
    SetDword(kPowerKey, u"SuspendAllowed", 0);
    for (const char* word : {"Hibernate", "Suspend", "Suspend9x"}) {
        SCOPED_TRACE(word);
        const CommandRun refused = Start({word});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(Actions(refused), "");
        const CommandRun tried = Start({word, "!"});
        EXPECT_EQ(tried.exitCode, 1);
        ASSERT_EQ(tried.journal.size(), 1u);
    }
    SetDword(kPowerKey, u"SuspendAllowed", 1);
    EXPECT_EQ(Actions(Start({"Suspend"})), "Suspend force=0 wakeupEventsDisabled=0");
}

TEST_F(CommandsTest, LockLocksTheConsoleSessionAndNothingFollows)
{
    // Nobody at the console: nothing to lock, and still no shutdown.
    CommandRun run = Start({"Lock", "Shutdown"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(Actions(run), "");

    ASSERT_EQ(plat::sec::WriteSimulatedConsole(plat::sec::SimulatedConsole{u"alice"}), ERROR_SUCCESS);
    run = Start({"Lock", "Shutdown"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(Actions(run), "Lock user=alice");
    std::optional<plat::sec::SimulatedConsole> console;
    ASSERT_EQ(plat::sec::ReadSimulatedConsole(&console), ERROR_SUCCESS);
    ASSERT_TRUE(console);
    EXPECT_EQ(console->userName, u"alice");
    EXPECT_TRUE(console->locked);

    // A new logon starts unlocked.
    ASSERT_EQ(plat::sec::WriteSimulatedConsole(plat::sec::SimulatedConsole{u"bob"}), ERROR_SUCCESS);
    ASSERT_EQ(plat::sec::ReadSimulatedConsole(&console), ERROR_SUCCESS);
    EXPECT_FALSE(console->locked);
}

TEST_F(CommandsTest, HiberOnSetsTheFlagAndThePoliciesHiberSetOnlyTheFlag)
{
    const auto policies = [] {
        GLOBAL_POWER_POLICY global;
        POWER_POLICY policy;
        EXPECT_TRUE(plat::GetCurrentPowerPolicies(&global, &policy));
        return global.user;
    };
    const GLOBAL_USER_POWER_POLICY before = policies();
    ASSERT_EQ(before.PowerButtonAc.Action, PowerActionSleep);
    ASSERT_EQ(before.DischargePolicy[DISCHARGE_POLICY_CRITICAL].PowerPolicy.Action, PowerActionHibernate);

    CommandRun run = Start({"HiberOff"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(Actions(run), "HiberFile reserve=0");
    EXPECT_EQ(plat::IsPwrHibernateAllowed(), 0);

    run = Start({"HiberSet"});
    EXPECT_EQ(Actions(run), "HiberFile reserve=1");
    EXPECT_EQ(plat::IsPwrHibernateAllowed(), 1);
    EXPECT_EQ(policies().PowerButtonAc.Action, PowerActionSleep);

    run = Start({"HiberOn"});
    EXPECT_EQ(run.exitCode, 1);
    const GLOBAL_USER_POWER_POLICY after = policies();
    EXPECT_EQ(after.PowerButtonAc.Action, PowerActionHibernate);
    EXPECT_EQ(after.PowerButtonDc.Action, PowerActionHibernate);
    const SYSTEM_POWER_LEVEL& critical = after.DischargePolicy[DISCHARGE_POLICY_CRITICAL];
    EXPECT_EQ(critical.Enable, 1);
    EXPECT_EQ(critical.PowerPolicy.Action, PowerActionHibernate);
    EXPECT_EQ(critical.MinSystemState, PowerSystemHibernate);
    GUID active{};
    DWORD acCritical = 99;
    ASSERT_EQ(plat::PowerGetActiveScheme(&active), ERROR_SUCCESS);
    ASSERT_EQ(plat::PowerReadACValueIndex(&active, &GUID_BATTERY_SUBGROUP, &GUID_CRITICAL_BATTERY_ACTION, &acCritical),
              ERROR_SUCCESS);
    EXPECT_EQ(acCritical, 2u);
}

TEST_F(CommandsTest, TheHibernationSettingIsRefusedOnADomainControllerOrTerminalServerUnlessChecksAreSkipped)
{
    SetDword(kVersionKey, u"ProductType", VER_NT_DOMAIN_CONTROLLER);
    EXPECT_EQ(Actions(Start({"HiberOff"})), "");
    EXPECT_EQ(Actions(Start({"!", "HiberOff"})), "HiberFile reserve=0");
    SetDword(kVersionKey, u"ProductType", VER_NT_SERVER);
    SetDword(kVersionKey, u"SuiteMask", VER_SUITE_TERMINAL);
    EXPECT_EQ(Actions(Start({"HiberOff"})), "");
    EXPECT_EQ(Actions(Start({"HiberOff", "!"})), "HiberFile reserve=0");
    SetDword(kVersionKey, u"SuiteMask", VER_SUITE_ENTERPRISE);
    EXPECT_EQ(Actions(Start({"HiberOff"})), "HiberFile reserve=0");
}

TEST_F(CommandsTest, TheParserStopsAtTheFirstCommandThatActsAtOnce)
{
    const CommandLine kill = ParseCommandLine({"Kill", "notepad", "1234", "setup.bin", "12ab"}, std::nullopt);
    EXPECT_EQ(kill.immediate, ImmediateCommand::Kill);
    EXPECT_EQ(kill.killList, (std::vector<std::string>{"notepad.exe", "1234", "setup.bin", "12ab"}));
    EXPECT_TRUE(ParseCommandLine({"Kill"}, std::nullopt).killList.empty());

    const struct {
        const char* word;
        std::intptr_t lParam;
    } monitors[] = {{"MonitorOn", -1}, {"MonitorLow", 1}, {"MonitorOff", 2}, {"Mon", -1}, {"M", 2}, {"monitorlow", 1}};
    for (const auto& m : monitors) {
        const CommandLine line = ParseCommandLine({m.word, "Shutdown"}, std::nullopt);
        EXPECT_EQ(line.immediate, ImmediateCommand::Monitor) << m.word;
        EXPECT_EQ(line.monitorPower, m.lParam) << m.word;
        EXPECT_EQ(line.exitFlags, 0u) << m.word;
    }
    EXPECT_TRUE(ParseCommandLine({"ViewNT"}, std::nullopt).viewPsapi);
    EXPECT_FALSE(ParseCommandLine({"View"}, std::nullopt).viewPsapi);
    EXPECT_EQ(ParseCommandLine({"Trigger"}, std::nullopt).immediate, ImmediateCommand::ScreenSaver);

    const struct {
        const char* word;
        int hibernation;
        bool keep;
        int sleep;
    } hiber[] = {{"HiberOn", 2, false, 0}, {"HiberSet", 2, true, 0}, {"HiberOff", 1, false, 0},
                 {"Hibernate", 0, false, 2}, {"HOn", 2, false, 0}, {"Hoff", 1, false, 0}, {"Hof", 0, false, 2}};
    for (const auto& h : hiber) {
        const CommandLine line = ParseCommandLine({h.word}, std::nullopt);
        EXPECT_EQ(line.hibernation, h.hibernation) << h.word;
        EXPECT_EQ(line.keepPolicies, h.keep) << h.word;
        EXPECT_EQ(line.sleepKind, h.sleep) << h.word;
    }
}

} // namespace

namespace {

TEST_F(CommandsTest, DisplayCommandsReachTheHiddenWindowsDefaultProcedure)
{
    const struct {
        const char* word;
        std::string actions;
    } cases[] = {
        {"MonitorOn", "MonitorPower lParam=-1"},
        {"MonitorLow", "MonitorPower lParam=1"},
        {"MonitorOff", "MonitorPower lParam=2"},
        {"TriggerScreenSaver", "ScreenSaver lParam=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // Sent at once: the words after it are not read.
        const CommandRun run = Start({c.word, "Shutdown"});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(Actions(run), c.actions);
        // The window goes with the command.
        EXPECT_EQ(plat::window::FindWindowW(u"QXExitHiddenWindowClass", u"QXExitHiddenWindow"), 0u);
    }
}

} // namespace
