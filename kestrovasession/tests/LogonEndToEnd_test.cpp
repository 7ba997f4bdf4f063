// A person who logs on to a machine that has been idle past its idle time with
// nobody logged on: the built service in a fresh state root set up as run.sh
// sets one up, the agent installed there, `kplat session logon` as the
// administrator runs it. A log-on is a person at the machine: no power change the
// service decides for idleness comes within the idle time after it, and the next
// one is asked through the new session's countdown. Every wait awaits its log
// line, file or window, with a bound that only guards against a hang; the idle
// time and the monitor's looks follow the product's clock on the test root's
// short minute.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "common/testsupport/AwaitFile.h"
#include "kestrovasession/tests/AgentRun.h"
#include "platform/base/HangGuard.h"
#include "platform/base/ScheduledPeriod.h"
#include "platform/window/WindowList.h"

// Named: the unity build joins this file with the other end-to-end tests.
namespace logonidle {

using namespace agentrun;

const char kSuspend[] = "Kestrova is initiating SUSPEND";
const char kCountdown[] = "Power Change Notification";
// The monitor's look at the idle time, once a (test root's) minute.
const char kLook[] = "Sample Window";
const char kProfileKey[] = "HKLM\\Software\\Quorlan\\KestrovaQX\\Profile";

// The profile's scheme sends the machine to standby after this many minutes (no
// idle margin): two of the monitor's looks, so that one comes between two
// changes, the one after a change.
constexpr int kStandbyMinutes = 2;

// Now, as the service's log writes its times (local time), in LineTimeMs' terms.
std::int64_t NowInLogTime()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d,%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms));
    return LineTimeMs(text).value_or(0);
}

class LogonOnAnIdleMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(account.empty());
        ASSERT_TRUE(root.SetUp()) << testsupport::ReadFileText(root.Output());
        ASSERT_TRUE(InstallAgent(root)) << testsupport::ReadFileText(root.Output());
        ASSERT_TRUE(SetStandbyMinutes(kStandbyMinutes)) << testsupport::ReadFileText(root.Output());
        // The console at its log-on screen: nobody is logged on.
        ASSERT_TRUE(Kplat(root, {"session", "logoff"})) << testsupport::ReadFileText(root.Output());
    }

    // The demo profile, its scheme's standby after the minutes given.
    bool SetStandbyMinutes(int minutes) const
    {
        const std::string out = root.Root().Join("profile.txt");
        const programtest::RunEnd end = programtest::Run({KPLAT_PATH, "reg", "query", kProfileKey, "/v", "BrindleXML"}, out);
        if (!end.status || !WIFEXITED(*end.status) || WEXITSTATUS(*end.status) != 0) return false;
        const std::string listing = testsupport::ReadFileText(out);
        const std::size_t start = listing.find("<ClientConfiguration>");
        const std::size_t stop = listing.find("</ClientConfiguration>");
        if (start == std::string::npos || stop == std::string::npos) return false;
        std::string profile = listing.substr(start, stop + 22 - start);
        const std::string was = "<StandbyAfter>1</StandbyAfter>";
        const std::string now = "<StandbyAfter>" + std::to_string(minutes) + "</StandbyAfter>";
        int replaced = 0;
        for (std::size_t at = profile.find(was); at != std::string::npos; at = profile.find(was, at + now.size())) {
            profile.replace(at, was.size(), now);
            ++replaced;
        }
        return replaced == 2 && Kplat(root, {"reg", "add", kProfileKey, "/v", "BrindleXML", "/d", profile, "/f"});
    }
    std::string Log() const { return testsupport::ReadFileText(logs); }
    std::string Everything() const
    {
        return Log() + testsupport::ReadFileText(root.Output()) + "\n--- agent:\n" +
               testsupport::ReadFileText(AgentLog(root, account));
    }
    // A few of the root's minutes (the changes come every idle time, the looks
    // every minute), then the guard against a hang.
    bool AwaitService(const std::string& fragment, std::size_t count = 1) const
    {
        return AwaitLog(logs, fragment, count, plat::ScheduledPeriod(4min) + plat::testing::kHangGuard);
    }

    std::string account = Account();
    programtest::SetUpRoot root;
    std::string logs = root.Root().Join("Logs/KestrovaQX.log");
    std::string journal = root.Root().Join("power/journal.log");
};

// Nobody is logged on and the machine is idle: the service suspends it (nobody
// to ask), the machine wakes by itself and the idle time starts again. The
// person logs on just after the monitor's look halfway through that idle time,
// so the look at its end would find the time gone by unless the log-on counted:
// the next change comes a whole idle time after the log-on, no sooner, and asks
// the person through the countdown of the agent started in their session.
TEST_F(LogonOnAnIdleMachine, NoChangeComesWithinTheIdleTimeOfALogOnAndTheNextAsksThroughItsCountdown)
{
    ServiceRun service(root);
    ASSERT_TRUE(service.Started());
    ASSERT_TRUE(AwaitService(kSuspend)) << Everything();
    ASSERT_TRUE(AwaitLog(journal, "Suspend", 1, plat::testing::kHangGuard)) << Everything();
    // The look after the change; the idle time is two of them.
    ASSERT_TRUE(AwaitService(kLook, Count(Log(), kLook) + 1)) << Everything();

    const std::int64_t logon = NowInLogTime();
    ASSERT_TRUE(Kplat(root, {"session", "logon", account})) << testsupport::ReadFileText(root.Output());
    const std::size_t before = Count(Log(), kSuspend);
    ASSERT_TRUE(AwaitService(kSuspend, before + 1)) << Everything();
    const std::string log = Log();
    const std::optional<std::int64_t> asked = TimeOfLine(log, kSuspend, before + 1);
    const std::optional<std::int64_t> registered = TimeOfLine(log, kRegistered, 1);
    ASSERT_TRUE(asked && registered) << log;
    // The monitor counts its idle time in whole seconds: a change may come up to
    // a second short of the idle time measured on the test's clock.
    const std::int64_t idleMs = plat::ScheduledSeconds(kStandbyMinutes * 60) * 1000;
    EXPECT_GE(*asked - logon, idleMs - 1000) << log;
    std::cout << "The first change after the log-on was asked " << (*asked - logon) << " ms after it\n";
    EXPECT_LT(*registered, *asked) << log;

    // The countdown opens in the session; its "Skip" answers for the person.
    std::optional<ListedWindow> skip;
    ASSERT_TRUE(testsupport::AwaitFile(
        plat::window::WindowListFilePath(),
        [&](const std::string&) {
            const std::optional<ListedWindow> dialog = FindListed(root, "#32770", {}, kCountdown);
            if (dialog) skip = FindListed(root, "Button", dialog->owner, "Skip");
            return skip.has_value();
        },
        plat::testing::kHangGuard))
        << Everything();
    ASSERT_TRUE(Kplat(root, {"window", "/session", ConsoleSession(), "click", HandleText(skip->handle)}))
        << testsupport::ReadFileText(root.Output());
    EXPECT_TRUE(AwaitService("\\" + account + " skipped the change to SUSPEND.")) << Everything();
    EXPECT_TRUE(service.Stop()) << Everything();
    EXPECT_EQ(Count(Log(), "Have no interface to notify"), 0u) << Log();
}

} // namespace logonidle
