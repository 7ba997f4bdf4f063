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
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "common/testsupport/AwaitFile.h"
#include "common/testsupport/ChildProcess.h"
#include "common/testsupport/XvfbServer.h"
#include "common/testsupport/gui/DisplayWatch.h"
#include "kestrovaqx/tests/ServiceProgram.h"
#include "platform/base/HangGuard.h"
#include "platform/base/ScheduledPeriod.h"
#include "platform/base/Text.h"
#include "tbni/kestrovaqxtbni/tests/FakeDesktop.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ChildProcess;

// Long enough for the sanitizer builds on a loaded machine; only a guard against a hang.
constexpr auto kBound = plat::testing::kHangGuard;

uid_t SessionUid() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }

std::string Account()
{
    const passwd* pw = ::getpwuid(SessionUid());
    return pw != nullptr ? pw->pw_name : "";
}

bool Succeeded(const programtest::RunEnd& end)
{
    return end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0;
}

std::size_t Count(const std::string& text, const std::string& fragment)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

std::string Quoted(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A window as `kplat window list` shows it.
struct ListedWindow {
    std::uint32_t handle = 0;
    pid_t owner = -1;
};

std::string HandleText(std::uint32_t handle)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", handle);
    return text;
}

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

// Waits for the process (not a child of this one) to end; false after the bound.
bool AwaitGone(pid_t pid, std::chrono::milliseconds bound)
{
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd wait{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&wait, 1, static_cast<int>(bound.count()));
    } while (ready < 0 && errno == EINTR);
    ::close(fd);
    return ready > 0;
}

// The processes of the user that run in this state root (their environment
// names it), zombies left out: what a session of the root leaves running.
std::vector<pid_t> ProcessesOfTheRoot(uid_t uid, const std::string& root)
{
    std::vector<pid_t> found;
    const std::string mark = "KESTROVA_ROOT=" + root;
    std::error_code none;
    for (const auto& entry : fs::directory_iterator("/proc", none)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        const std::string status = testsupport::ReadFileText(entry.path().string() + "/status");
        if (status.find("State:\tZ") != std::string::npos) continue;
        std::string environment = testsupport::ReadFileText(entry.path().string() + "/environ");
        std::replace(environment.begin(), environment.end(), '\0', '\n');
        if (("\n" + environment).find("\n" + mark + "\n") != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

// The service as run.sh starts it; stopped as Ctrl-C stops it when the test ends.
class ServiceRun {
public:
    explicit ServiceRun(const programtest::SetUpRoot& root)
        : m_pid(programtest::Spawn({KESTROVAQX_PATH}, {"KESTROVA_SCM_INPROCESS=1"}, root.Output(), true))
    {
    }
    ~ServiceRun()
    {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGINT);
        programtest::AwaitEnd(m_pid, kBound);
    }
    ServiceRun(const ServiceRun&) = delete;
    ServiceRun& operator=(const ServiceRun&) = delete;
    bool Started() const { return m_pid > 0; }

private:
    pid_t m_pid;
};

const char kRegistered[] = "Received a callback interface from KestrovaSession.exe";

// A state root with the agent installed, the account logged on, the service
// started and the agent registered; the test's panel and notification server on
// the display's bus; the program the agent started shown on that panel.
class TbniInSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string problem = m_gui.Problem(); !problem.empty()) GTEST_SKIP() << problem;
        ASSERT_FALSE(account.empty());
        ASSERT_TRUE(desktop.Ready());
        ASSERT_EQ(display.Problem(), "");
        ASSERT_TRUE(root.SetUp()) << testsupport::ReadFileText(root.Output());
        ASSERT_TRUE(Install()) << testsupport::ReadFileText(root.Output());
        ASSERT_TRUE(Kplat({"session", "logon", account})) << testsupport::ReadFileText(root.Output());
        service = std::make_unique<ServiceRun>(root);
        ASSERT_TRUE(service->Started());
        ASSERT_TRUE(AwaitLog(logs, kRegistered)) << Everything();
        item = desktop.AwaitItem(kBound);
        ASSERT_FALSE(item.first.empty()) << Everything();
    }

    // The look a picture needs, and the display and bus, for the session's programs.
    std::vector<std::string> Look() const
    {
        std::set<std::string> own;
        for (char** entry = environ; *entry != nullptr; ++entry) own.insert(*entry);
        std::vector<std::string> added;
        for (const std::string& setting : m_gui.Environment({"LC_ALL=en_US.UTF-8", "TZ=UTC0"}))
            if (!own.count(setting)) added.push_back(setting);
        return added;
    }

    // The agent and its hook library in "<root>/Agent/bin", root's and not
    // writable by others, as an installer would leave them, and registered from
    // there; the notification-area program in "<root>/Agent/tray" with its icon,
    // started through "<root>/Agent/bin/KestrovaQXTBNI", which gives it the look,
    // the display and the bus. The installation folder is "<root>/Agent".
    bool Install() const
    {
        const std::string agent = root.Root().Join("Agent");
        for (const std::string& folder : {agent, agent + "/bin", agent + "/tray"}) {
            fs::create_directories(folder);
            ::chmod(folder.c_str(), 0755);
        }
        auto copy = [](const fs::path& from, const fs::path& to) {
            fs::copy_file(from, to, fs::copy_options::overwrite_existing);
            ::chmod(to.c_str(), 0755);
        };
        copy(KESTROVA_SESSION_PATH, agent + "/bin/KestrovaSession");
        copy(TEMBRIXO_PATH, fs::path(agent + "/bin") / fs::path(TEMBRIXO_PATH).filename());
        copy(KESTROVAQXTBNI, agent + "/tray/KestrovaQXTBNI");
        copy(fs::path(KESTROVAQXTBNI).parent_path() / "KestrovaQXTBNI.svg", agent + "/tray/KestrovaQXTBNI.svg");
        std::string script = "#!/bin/sh\nexec env";
        for (const std::string& setting : Look()) script += " " + Quoted(setting);
        script += " " + Quoted(agent + "/tray/KestrovaQXTBNI") + " \"$@\"\n";
        std::ofstream(agent + "/bin/KestrovaQXTBNI") << script;
        ::chmod((agent + "/bin/KestrovaQXTBNI").c_str(), 0755);
        return Succeeded(programtest::Run({agent + "/bin/KestrovaSession", "-RegServer"}, root.Output(), kBound)) &&
               Kplat({"reg", "add", "HKLM\\Software\\Quorlan\\KestrovaQX", "/v", "InstallDir", "/d", agent, "/f"});
    }

    bool Kplat(const std::vector<std::string>& words) const
    {
        std::vector<std::string> command{KPLAT_PATH};
        command.insert(command.end(), words.begin(), words.end());
        return Succeeded(programtest::Run(command, root.Output(), kBound));
    }

    bool AwaitLog(const std::string& path, const std::string& fragment, std::size_t count = 1,
                  std::chrono::milliseconds bound = kBound) const
    {
        return testsupport::AwaitFile(
            path, [&](const std::string& text) { return Count(text, fragment) >= count; }, bound);
    }

    // The program's logs: an instance started while another logs (the agent's
    // "-uninstall" beside its "-install") writes a file of its own beside it.
    std::string TrayLogs() const
    {
        std::string text;
        std::error_code none;
        for (const auto& entry : fs::directory_iterator(userLogs, none))
            if (entry.path().filename().string().rfind("KestrovaQXTBNI", 0) == 0 && entry.path().extension() == ".log")
                text += testsupport::ReadFileText(entry.path().string());
        return text;
    }
    std::string Everything() const
    {
        return testsupport::ReadFileText(logs) + testsupport::ReadFileText(root.Output()) + "\n--- agent:\n" +
               testsupport::ReadFileText(userLogs + "/KestrovaSession.log") + "\n--- tray:\n" + TrayLogs();
    }

    // What `kplat window list` says: the first window of the class whose owner is
    // the one given (-1: any).
    std::optional<ListedWindow> FindListed(const std::string& windowClass, pid_t owner = -1) const
    {
        const std::string listing = root.Root().Join("windows.txt");
        ::unlink(listing.c_str()); // the run appends: an earlier listing must not answer
        if (!Succeeded(programtest::Run({KPLAT_PATH, "window", "list"}, listing, kBound))) return std::nullopt;
        std::istringstream lines(testsupport::ReadFileText(listing));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string handle, process, shown, cls;
            if (!std::getline(fields >> std::ws, handle, '\t') || !std::getline(fields, process, '\t') ||
                !std::getline(fields, shown, '\t') || !std::getline(fields, cls, '\t') || cls != windowClass)
                continue;
            if (owner < 0 || process == std::to_string(owner))
                return ListedWindow{static_cast<std::uint32_t>(std::stoul(handle, nullptr, 16)), std::stoi(process)};
        }
        return std::nullopt;
    }

    testsupport::GuiEnvironment m_gui{::geteuid() == 0 ? std::optional<uid_t>(SessionUid()) : std::nullopt};
    tbnitest::FakeDesktopServices desktop{BusAddress()};
    testsupport::DisplayWatch display{m_gui.Display()};
    std::string account = Account();
    programtest::SetUpRoot root;
    std::string logs = root.Root().Join("Logs/KestrovaQX.log");
    std::string userLogs = root.Root().Join("Users/" + account + "/AppData/Local/Quorlan/Kestrova/Logs");
    std::unique_ptr<ServiceRun> service;
    std::pair<std::string, std::string> item;

private:
    std::string BusAddress() const
    {
        for (const std::string& setting : m_gui.Environment())
            if (setting.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) return setting.substr(25);
        return {};
    }
};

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
// both end: nothing of the session runs on (the pop-up was open, too).
TEST_F(TbniInSession, ALogOffLeavesNoProcessOfTheSession)
{
    const std::optional<ListedWindow> agent = FindListed("KESTROVASESSION");
    const std::optional<ListedWindow> tray = FindListed("KESTROVAQXTBNI");
    ASSERT_TRUE(agent && tray) << testsupport::ReadFileText(root.Root().Join("windows.txt"));
    EXPECT_NE(agent->owner, tray->owner);
    const std::vector<pid_t> running = ProcessesOfTheRoot(SessionUid(), root.Root().Path());
    for (const pid_t pid : {agent->owner, tray->owner})
        ASSERT_NE(std::find(running.begin(), running.end(), pid), running.end()) << pid;

    ASSERT_TRUE(tbnitest::CallItem(desktop.Bus(), item.first, item.second, "org.kde.StatusNotifierItem",
                                   "SecondaryActivate", g_variant_new("(ii)", 0, 0)));
    ASSERT_TRUE(display.AwaitShown("Kestrova Client", kBound));

    ASSERT_TRUE(Kplat({"session", "logoff"})) << testsupport::ReadFileText(root.Output());
    EXPECT_TRUE(AwaitGone(tray->owner, kBound)) << Everything();
    EXPECT_TRUE(AwaitGone(agent->owner, kBound)) << Everything();
    EXPECT_EQ(ProcessesOfTheRoot(SessionUid(), root.Root().Path()), std::vector<pid_t>{});
    EXPECT_NE(TrayLogs().find("The session ends; the program ends with it."), std::string::npos) << Everything();
}

} // namespace
