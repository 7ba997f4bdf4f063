// A person's input on the session's own display, as the session starts its
// programs: the built service launches the agent for `kplat session logon
// /display`, and only the display's keyboard is used. A key pressed there
// during the idle suspend's countdown skips it, and the agent reports that
// input as the user's activity.
//
// The idle suspend follows the product's clocks, which the demo's profile
// already sets as short as its settings go: the scheme's standby after one
// minute of idle, the service's once-a-minute idle evaluation, the agent's input
// poll every 25 s, all on the test root's short minute (ScheduledPeriod.h). The
// case waits on the service's log for each of them: two of those minutes to the
// countdown, and up to the poll's period for the report after the key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/testsupport/AwaitFile.h"
#include "common/testsupport/XvfbServer.h"
#include "kestrovasession/tests/AgentRun.h"
#include "platform/base/HangGuard.h"
#include "platform/base/ScheduledPeriod.h"

namespace {

using namespace agentrun;

const char kCountdownTitle[] = "Power Change Notification";
// What the service's activity monitor logs at each report of the agent's, once
// its trace logger is on.
const char kActivityReport[] = "UserActivityMonitor::NotifyAll";

TEST(DisplayInputEndToEnd, AKeyPressedOnTheDisplaySkipsTheIdleCountdownAndCountsAsTheUsersActivity)
{
    testsupport::XvfbServer xvfb;
    if (!xvfb.Running()) GTEST_SKIP() << xvfb.Why();
    const std::string account = Account();
    ASSERT_FALSE(account.empty());
    programtest::SetUpRoot root;
    ASSERT_TRUE(root.SetUp()) << testsupport::ReadFileText(root.Output());
    ASSERT_TRUE(InstallAgent(root)) << testsupport::ReadFileText(root.Output());
    // Each report the agent makes shows in the service's log.
    std::ofstream(root.Root().Join("Data/Config/KestrovaQXLog.properties"), std::ios::app)
        << "\nlog4j.logger.Trace.UserActivityMonitor=DEBUG\n";
    const std::string logs = root.Root().Join("Logs/KestrovaQX.log");
    auto everything = [&] {
        return testsupport::ReadFileText(logs) + testsupport::ReadFileText(root.Output()) + "\n--- agent:\n" +
               testsupport::ReadFileText(AgentLog(root, account));
    };
    ASSERT_TRUE(Kplat(root, {"session", "logon", account, "/display", xvfb.Display()}))
        << testsupport::ReadFileText(root.Output());
    ServiceRun service(root);
    ASSERT_TRUE(service.Started());
    ASSERT_TRUE(AwaitLog(logs, kRegistered, 1, plat::testing::kHangGuard)) << everything();

    // Left idle, the service suspends; its countdown opens on the display. The
    // idle minute and the evaluation's minute, then the guard against a hang.
    ASSERT_TRUE(AwaitLog(logs, "Kestrova is initiating SUSPEND", 1,
                         plat::ScheduledPeriod(2min) + plat::testing::kHangGuard))
        << everything();
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(plat::testing::kHangGuard);
    ASSERT_TRUE(XWindow(root, {xvfb.Display(), "wait", kCountdownTitle, std::to_string(wait.count())}, 2 * wait))
        << everything();
    // As the user sees it before the key (<build>/kestrovasession/agent-countdown-key.png).
    EXPECT_TRUE(XWindow(root, {xvfb.Display(), "shot", kCountdownTitle,
                                  std::string(KESTROVA_GUI_OUTPUT) + "/agent-countdown-key.png"}));
    const std::size_t reports = Count(testsupport::ReadFileText(logs), kActivityReport);
    ASSERT_TRUE(XWindow(root, {xvfb.Display(), "key", "Shift_L"})) << everything();
    EXPECT_TRUE(AwaitLog(logs, "\\" + account + " skipped the change to SUSPEND.", 1, plat::testing::kHangGuard))
        << everything();
    // The agent's next input poll sees the display's input: its period, then the guard.
    EXPECT_TRUE(
        AwaitLog(logs, kActivityReport, reports + 1, plat::ScheduledPeriod(25s) + plat::testing::kHangGuard))
        << everything();
    EXPECT_TRUE(service.Stop()) << everything();
}

} // namespace
