// The notification-area program as a user's session has it: the built service
// in a fresh state root starts the session's agent for `kplat session logon`
// (as uid 65534 when the tests run as root), the agent starts the program
// because the demo's profile shows the icon, and the program shows on a panel
// of the test's own bus and on its display. An idle suspend rescues simapp's
// editor's text; the balloon and the status pop-up then name that store, as the
// user sees them. A log-off leaves no process of the session behind.
//
// The agent gets no display or bus of its own from a simulated console yet: the
// installed program is a small script that adds the test's display, bus and
// fixed look to the environment and runs the built program in its place.
#include <gtest/gtest.h>

#include <ctime>
#include <iterator>
#include <regex>

#include "common/testsupport/ChildProcess.h"
#include "platform/base/ScheduledPeriod.h"
#include "platform/base/Text.h"
#include "platform/identity/ConsoleSession.h"
#include "tbni/kestrovaqxtbni/tests/session/TbniSessionRun.h"

namespace {

using namespace tbnisession;
using testsupport::ChildProcess;

// The store's time as its information file records it (UTC, to the second);
// nothing when the file holds none.
std::optional<std::int64_t> StoreSeconds(const fs::path& info)
{
    std::string bytes = testsupport::ReadFileText(info.string());
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string wide;
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                 (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        bytes = plat::Utf16ToUtf8(wide);
    }
    std::smatch m;
    if (!std::regex_search(bytes, m, std::regex("<When>\\s*(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})\\s*</When>")))
        return std::nullopt;
    std::tm utc{};
    utc.tm_year = std::stoi(m[1]) - 1900;
    utc.tm_mon = std::stoi(m[2]) - 1;
    utc.tm_mday = std::stoi(m[3]);
    utc.tm_hour = std::stoi(m[4]);
    utc.tm_min = std::stoi(m[5]);
    utc.tm_sec = std::stoi(m[6]);
    return static_cast<std::int64_t>(::timegm(&utc));
}

TEST_F(TbniInSession, AfterAnIdleSuspendTheBalloonAndThePopupShowTheRescuedStore)
{
    // The registration hands the agent the protected editor's script.
    ASSERT_TRUE(AwaitLog(userLogs + "/KestrovaSession.log", "Added script for App = Editor")) << Everything();

    // The session's user opens the editor and types into it.
    std::vector<std::string> command{KESTROVA_SIMAPP_PATH, "editor"};
    if (::geteuid() == 0)
        command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    const pid_t editor = programtest::Spawn(command, {}, root.Root().Join("simapp.txt"));
    ASSERT_GT(editor, 0);
    struct EndEditor {
        pid_t pid;
        ~EndEditor()
        {
            if (pid > 0) programtest::AwaitEnd(pid, 0ms);
        }
    } endEditor{editor};
    ASSERT_TRUE(testsupport::AwaitFile(
        root.Root().Join("simapp.txt"), [&](const std::string& text) { return !text.empty(); }, kBound));
    const std::optional<ListedWindow> edit = FindListed("Edit", editor);
    ASSERT_TRUE(edit) << testsupport::ReadFileText(root.Root().Join("windows.txt"));
    ASSERT_TRUE(Kplat({"window", "text", HandleText(edit->handle), "the text"}))
        << testsupport::ReadFileText(root.Output());

    // Left idle, the service suspends; the save script rescues the text first and
    // ends the editor; the simulated machine wakes at once. The idle minute (found
    // at the monitor's next minute) and the countdown's minute run on the
    // programs' clocks, on the test root's minute: each wait is its minutes and
    // the guard against a hang.
    ASSERT_TRUE(AwaitLog(logs, "Kestrova is initiating SUSPEND", 1, plat::ScheduledPeriod(2min) + kBound))
        << Everything();
    ASSERT_TRUE(AwaitLog(root.Root().Join("power/journal.log"), "Suspend", 1, plat::ScheduledPeriod(1min) + kBound))
        << Everything();
    // The script ended the editor before the suspend; reaped at once, it leaves no
    // ended simapp behind for another root's table to take for its own.
    programtest::AwaitEnd(editor, kBound);
    endEditor.pid = -1;
    const fs::path stores = root.Root().Join("Users/" + account + "/Documents/Kestrova Saved Documents");
    std::vector<fs::path> rescued;
    std::error_code none;
    for (const auto& store : fs::directory_iterator(stores, none)) rescued.push_back(store.path());
    ASSERT_EQ(rescued.size(), 1u) << Everything();
    const std::optional<std::int64_t> seconds = StoreSeconds(rescued[0] / "info.xml");
    ASSERT_TRUE(seconds) << testsupport::ReadFileText((rescued[0] / "info.xml").string());

    // What the program shows of a store saved at that second, over a fake service
    // with the same look: its document pop-up's picture and status text.
    const std::string reference = KESTROVA_GUI_OUTPUT "/popup-rescued.png";
    ChildProcess expected(KESTROVAQXTBNI_FAKE,
                          {KESTROVAQXTBNI_FAKE, "--dump-widgets", "--document", "--store-seconds",
                           std::to_string(*seconds), "--screenshot", reference},
                          m_gui.Environment({"LC_ALL=en_US.UTF-8", "TZ=UTC0"}));
    ASSERT_EQ(expected.Wait(plat::testing::kHangGuard), 0) << expected.Errors();
    const std::string latest = "Latest Rescued Document at ";
    const std::size_t text = expected.Output().find(latest);
    ASSERT_NE(text, std::string::npos) << expected.Output();
    const std::string when =
        expected.Output().substr(text + latest.size(), expected.Output().find('"', text) - text - latest.size());

    // The wake reaches the program: its balloon tells of that store, to the second.
    const auto balloon = desktop.AwaitBalloon(1, kBound);
    ASSERT_TRUE(balloon) << Everything();
    EXPECT_EQ(balloon->summary, "You have rescued documents.");
    EXPECT_EQ(balloon->body.rfind("The most recent was rescued at: " + when + " ", 0), 0u) << balloon->body;

    // "Kestrova Client" in the icon's menu opens the pop-up, which looks as the
    // document pop-up of that store does.
    const std::string menu = tbnitest::ItemProperty(desktop.Bus(), item.first, item.second, "Menu");
    const auto entries = tbnitest::MenuEntries(desktop.Bus(), item.first, menu);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].second, "Kestrova Client");
    ASSERT_TRUE(tbnitest::CallItem(desktop.Bus(), item.first, menu, "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", entries[0].first, "clicked", g_variant_new_int32(0), 0u)));
    const testsupport::ScreenshotComparison popup = display.AwaitWindowLike(
        "Kestrova Client", reference, KESTROVA_GUI_OUTPUT "/popup-shown.png", KESTROVA_GUI_OUTPUT, kBound);
    EXPECT_TRUE(popup.same) << popup.message << Everything();

    // No call of the program failed, so it showed no error box.
    const std::string tray = TrayLogs();
    EXPECT_EQ(Count(tray, "GetSessionDocStatus"), 0u) << tray;
    EXPECT_EQ(Count(tray, "ERROR"), 0u) << tray;
}

// The log-off's WM_ENDSESSION reaches the agent and the program it started, and
// both end: nothing of the session runs on. Open then: the pop-up, the property
// sheet the icon's menu starts, and the status window its user started in the
// session; none of them outlives it.
TEST_F(TbniInSession, ALogOffLeavesNoProcessOfTheSession)
{
    const std::optional<ListedWindow> agent = FindListed("KESTROVASESSION");
    const std::optional<ListedWindow> tray = FindListed("KESTROVAQXTBNI");
    ASSERT_TRUE(agent && tray) << testsupport::ReadFileText(root.Root().Join("windows.txt"));
    EXPECT_NE(agent->owner, tray->owner);
    const std::vector<pid_t> running = ProcessesOfTheRoot(SessionUid(), root.Root().Path());
    for (const pid_t pid : {agent->owner, tray->owner})
        ASSERT_NE(std::find(running.begin(), running.end(), pid), running.end()) << pid;

    const std::string menu = tbnitest::ItemProperty(desktop.Bus(), item.first, item.second, "Menu");
    const auto entries = tbnitest::MenuEntries(desktop.Bus(), item.first, menu);
    ASSERT_GE(entries.size(), 2u);
    ASSERT_EQ(entries[1].second, "_Adjust Power Properties");
    ASSERT_TRUE(tbnitest::CallItem(desktop.Bus(), item.first, menu, "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", entries[1].first, "clicked", g_variant_new_int32(0), 0u)));
    ASSERT_TRUE(display.AwaitShown("Power Options Properties", kBound)) << Everything();
    ASSERT_TRUE(tbnitest::CallItem(desktop.Bus(), item.first, menu, "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", entries[0].first, "clicked", g_variant_new_int32(0), 0u)));
    ASSERT_TRUE(display.AwaitShown("Kestrova Client", kBound)) << Everything();

    // The status window as its user starts it in the session: with the
    // session's display and its id, as the agent's programs have them.
    std::vector<std::string> command{KESTROVA_STATUS_PATH};
    if (::geteuid() == 0)
        command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(SessionUid()),
                                         "--regid=" + std::to_string(SessionUid()), "--clear-groups", "--"});
    std::vector<std::string> environment = Look();
    environment.push_back("KESTROVA_SESSION=" + std::to_string(plat::sec::kSimulatedConsoleSessionId));
    const pid_t status = programtest::Spawn(command, environment, root.Output());
    ASSERT_GT(status, 0);
    ASSERT_TRUE(display.AwaitShown("Quorlan Kestrova Client Status", kBound)) << Everything();
    std::vector<pid_t> windows;
    for (const pid_t pid : ProcessesOfTheRoot(SessionUid(), root.Root().Path()))
        if (pid != agent->owner && pid != tray->owner) windows.push_back(pid);
    ASSERT_EQ(windows.size(), 2u) << Everything(); // the sheet and the status window

    ASSERT_TRUE(Kplat({"session", "logoff"})) << testsupport::ReadFileText(root.Output());
    EXPECT_TRUE(AwaitGone(tray->owner, kBound)) << Everything();
    EXPECT_TRUE(AwaitGone(agent->owner, kBound)) << Everything();
    for (const pid_t pid : windows) EXPECT_TRUE(AwaitGone(pid, kBound)) << pid << Everything();
    EXPECT_TRUE(Succeeded(programtest::AwaitEnd(status, kBound)));
    EXPECT_EQ(ProcessesOfTheRoot(SessionUid(), root.Root().Path()), std::vector<pid_t>{});
    // It ended by the log-off's message, though it had sat idle in its loop
    // while the status window started.
    EXPECT_NE(TrayLogs().find("The session ends; the program ends with it."), std::string::npos) << Everything();
}

} // namespace
