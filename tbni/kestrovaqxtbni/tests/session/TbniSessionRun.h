#pragma once
// What the end-to-end tests of the notification-area program in a user's
// session share: a fresh state root set up as run.sh sets one up, with the
// agent installed (the program started through a small script that gives it the
// test's display, bus and look, as the simulated console gives the agent none),
// the account logged on, the built service started and the agent registered,
// and the test's panel and notification server on the display's bus with the
// program's item on it; and the session's processes, windows and logs as the
// programs leave them. Every wait awaits its file, its process or its item, with
// a bound that only guards against a hang.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/testsupport/AwaitFile.h"
#include "common/testsupport/XvfbServer.h"
#include "common/testsupport/gui/DisplayWatch.h"
#include "kestrovaqx/tests/ServiceProgram.h"
#include "platform/base/HangGuard.h"
#include "tbni/kestrovaqxtbni/tests/FakeDesktop.h"

extern char** environ;

namespace tbnisession {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Long enough for the sanitizer builds on a loaded machine; only a guard against a hang.
inline constexpr auto kBound = plat::testing::kHangGuard;

inline uid_t SessionUid() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }

inline std::string Account()
{
    const passwd* pw = ::getpwuid(SessionUid());
    return pw != nullptr ? pw->pw_name : "";
}

inline bool Succeeded(const programtest::RunEnd& end)
{
    return end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0;
}

inline std::size_t Count(const std::string& text, const std::string& fragment)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
    return n;
}

inline std::string Quoted(const std::string& text)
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

inline std::string HandleText(std::uint32_t handle)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", handle);
    return text;
}

using programtest::AwaitGone;

// The processes of the user that run in this state root (their environment
// names it), zombies left out: what a session of the root leaves running.
inline std::vector<pid_t> ProcessesOfTheRoot(uid_t uid, const std::string& root)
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
        // A sanitizer build's symbolizer, which its runtime starts from a
        // program of the session to read a stack, ends after that program, on
        // its own: the build's tool, not the session's.
        if (status.starts_with("Name:\tllvm-symbolizer")) continue;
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
    // Stopped where it is (SIGSTOP): it sends nothing more and answers no call
    // until it is killed.
    bool Freeze() const { return m_pid > 0 && ::kill(m_pid, SIGSTOP) == 0; }
    // As a crash ends it: nothing of it runs on, nothing is cleaned up (the
    // session's agent and what it started run on).
    void Kill()
    {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        programtest::AwaitEnd(m_pid, kBound);
        m_pid = -1;
    }

private:
    pid_t m_pid;
};

inline constexpr char kRegistered[] = "Received a callback interface from KestrovaSession.exe";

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
        // What its menu's "Adjust Power Properties" starts, beside it.
        copy(KPOWERCPL_PATH, agent + "/tray/kpowercpl");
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

    // What `kplat window list` says: the windows of the class, in its order.
    std::vector<ListedWindow> ListedOfClass(const std::string& windowClass) const
    {
        std::vector<ListedWindow> found;
        const std::string listing = root.Root().Join("windows.txt");
        ::unlink(listing.c_str()); // the run appends: an earlier listing must not answer
        if (!Succeeded(programtest::Run({KPLAT_PATH, "window", "list"}, listing, kBound))) return found;
        std::istringstream lines(testsupport::ReadFileText(listing));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string handle, process, shown, cls;
            if (std::getline(fields >> std::ws, handle, '\t') && std::getline(fields, process, '\t') &&
                std::getline(fields, shown, '\t') && std::getline(fields, cls, '\t') && cls == windowClass)
                found.push_back({static_cast<std::uint32_t>(std::stoul(handle, nullptr, 16)), std::stoi(process)});
        }
        return found;
    }
    // The first of them whose owner is the one given (-1: any).
    std::optional<ListedWindow> FindListed(const std::string& windowClass, pid_t owner = -1) const
    {
        for (const ListedWindow& w : ListedOfClass(windowClass))
            if (owner < 0 || w.owner == owner) return w;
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

} // namespace tbnisession
