#include "kestrovaqx/sessions/SessionAgentLauncher.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/testsupport/AwaitFile.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/sessions/SessionEvent.h"
#include "kestrovaqx/sessions/launcher/LaunchRequest.h"
#include "platform/base/HangGuard.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/base/Text.h"
#include "platform/files/UniqueFd.h"
#include "platform/com/Guid.h"
#include "platform/identity/LaunchRecord.h"
#include "platform/identity/SessionFolder.h"
#include "platform/registry/Registry.h"
#include "platform/sync/Sync.h"
#include "platform/stateroot/StateRoot.h"

namespace fs = std::filesystem;

namespace {

// Who the agent runs as: nobody when the tests run as root, else the tests' user.
uid_t AgentUid() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }

void RegisterAgentProgram(const std::string& path)
{
    const std::u16string key = u"CLSID\\" + plat::GuidToString(CLSID_KestrovaQXSession) + u"\\LocalServer32";
    HKEY hkey = nullptr;
    ASSERT_EQ(plat::RegCreateKeyEx(HKEY_CLASSES_ROOT, key, 0, KEY_READ | KEY_WRITE, &hkey, nullptr), ERROR_SUCCESS);
    std::u16string text = plat::Utf8ToUtf16(path);
    std::vector<BYTE> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    ASSERT_EQ(plat::RegSetValueEx(hkey, u"", REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())), ERROR_SUCCESS);
    plat::RegCloseKey(hkey);
}

class LauncherTest : public ::testing::Test {
protected:
    LauncherTest()
    {
        m_reports = (fs::temp_directory_path() / "kestrova-agent-XXXXXX").string();
        if (::mkdtemp(m_reports.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        ::chmod(m_reports.c_str(), 0777); // the agent writes as its user
        fs::create_directories(root.Join("bin"));
        ::chmod(root.Join("bin").c_str(), 0755);
        m_script = root.Join("bin/agent.sh");
        std::ofstream(m_script) << "#!/bin/sh\nexec " << TEST_SESSION_AGENT_PATH << " report " << Report() << "\n";
        ::chmod(m_script.c_str(), 0755);
        session.sessionId = 77;
        session.display = ":5";
        session.runtimeDir = "/run/user/" + std::to_string(AgentUid());
        session.bus = "unix:path=" + session.runtimeDir + "/bus";
    }
    ~LauncherTest() override
    {
        std::error_code ec;
        fs::remove_all(m_reports, ec);
    }
    std::string Report() const { return m_reports + "/report.txt"; }
    std::map<std::string, std::vector<std::string>> ReadReport() const
    {
        std::map<std::string, std::vector<std::string>> fields;
        std::ifstream in(Report());
        for (std::string line; std::getline(in, line);) {
            const auto space = line.find(' ');
            fields[line.substr(0, space)].push_back(space == std::string::npos ? "" : line.substr(space + 1));
        }
        return fields;
    }

    // Launches the agent from a thread at the nice given (a thread's nice is
    // what a process it starts begins with) and reads the agent's.
    void LaunchAtNice(int nice, std::vector<std::string>* agentNice)
    {
        RegisterAgentProgram(m_script);
        CSessionAgentLauncher launcher(KESTROVA_LAUNCH_PATH);
        DWORD pid = 0;
        DWORD launched = ERROR_GEN_FAILURE;
        int set = -1;
        std::thread([&] {
            set = ::setpriority(PRIO_PROCESS, 0, nice);
            launched = launcher.Launch(session, AgentUid(), &pid);
        }).join();
        ASSERT_EQ(set, 0) << "the test could not set its own nice to " << nice;
        ASSERT_EQ(launched, ERROR_SUCCESS);
        ASSERT_TRUE(launcher.WaitUntilEnded(static_cast<pid_t>(pid), plat::testing::kHangGuard));
        *agentNice = ReadReport()["nice"];
    }

    // At a nice above the ordinary, and never below this process's own (which a
    // process that is not root could not set).
    void ExpectLoweredNiceKept()
    {
        errno = 0;
        const int own = ::getpriority(PRIO_PROCESS, 0);
        ASSERT_EQ(errno, 0);
        const int lowered = std::max(own, 10);
        std::vector<std::string> nice;
        LaunchAtNice(lowered, &nice);
        EXPECT_EQ(nice, (std::vector<std::string>{std::to_string(lowered)}));
    }

    testsupport::ScopedStateRoot root;
    std::string m_reports;
    std::string m_script;
    plat::wts::SessionRecord session;
};

TEST_F(LauncherTest, TheAgentRunsCleanAsTheSessionsUserInItsSession)
{
    RegisterAgentProgram(m_script);
    CSessionAgentLauncher launcher(KESTROVA_LAUNCH_PATH);
    DWORD pid = 0;
    ASSERT_EQ(launcher.Launch(session, AgentUid(), &pid), ERROR_SUCCESS);
    ASSERT_TRUE(launcher.WaitUntilEnded(static_cast<pid_t>(pid), plat::testing::kHangGuard));
    auto report = ReadReport();
    const passwd* pw = ::getpwuid(AgentUid());
    ASSERT_NE(pw, nullptr);
    const std::string uid = std::to_string(AgentUid()), gid = std::to_string(pw->pw_gid);
    EXPECT_EQ(report["uid"], (std::vector<std::string>{uid + " " + uid}));
    EXPECT_EQ(report["gid"], (std::vector<std::string>{gid + " " + gid}));
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    ::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count);
    groups.resize(static_cast<std::size_t>(count));
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    std::string expectedGroups;
    for (gid_t g : groups) expectedGroups += (expectedGroups.empty() ? "" : " ") + std::to_string(g);
    EXPECT_EQ(report["groups"], (std::vector<std::string>{expectedGroups}));
    EXPECT_EQ(report["leader"], (std::vector<std::string>{"1"}));
    EXPECT_EQ(report["fds"], (std::vector<std::string>{"0 1 2"}));
    EXPECT_EQ(report["session"], (std::vector<std::string>{"77"}));
    std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + session.bus,
                                 "DISPLAY=:5",
                                 std::string("HOME=") + pw->pw_dir,
                                 "KESTROVA_ROOT=" + plat::StateRoot(),
                                 "KESTROVA_SESSION=77",
                                 std::string("LOGNAME=") + pw->pw_name,
                                 "PATH=/usr/local/bin:/usr/bin:/bin",
                                 std::string("SHELL=") + pw->pw_shell,
                                 std::string("USER=") + pw->pw_name,
                                 "XDG_RUNTIME_DIR=" + session.runtimeDir};
    // The shell that runs the script adds its own few (PWD, SHLVL, _): not ours to check.
    std::vector<std::string> seen;
    for (const auto& e : report["env"]) {
        if (e.rfind("PWD=", 0) != 0 && e.rfind("SHLVL=", 0) != 0 && e.rfind("_=", 0) != 0 && e.rfind("OLDPWD=", 0) != 0)
            seen.push_back(e);
    }
    EXPECT_EQ(seen, env);
    // Run by root, the launcher gives the user their own folder, as kplat's
    // log-on does for the simulated console's user.
    if (::geteuid() == 0) {
        struct stat st {};
        ASSERT_EQ(::stat(plat::StatePath(std::string("Users/") + pw->pw_name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, AgentUid());
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    // The ended agent is reaped and its record goes with it.
    EXPECT_EQ(launcher.Running(), 0u);
    EXPECT_FALSE(fs::exists(plat::StatePath("sessions/launched/" + std::to_string(pid))));
}

// The service may run at a raised priority (as root may set it) or at a lowered
// one (started under nice, as root or not). The agent never keeps a raised one;
// a lowered one stays, and a launcher that is not root, which could not take it
// back, still starts the agent.
TEST_F(LauncherTest, TheAgentNeverKeepsARaisedNice)
{
    if (::geteuid() != 0) GTEST_SKIP() << "only root may raise it";
    std::vector<std::string> nice;
    LaunchAtNice(-10, &nice);
    EXPECT_EQ(nice, (std::vector<std::string>{"0"}));
}

TEST_F(LauncherTest, ALoweredNiceStaysAlsoWithALauncherThatIsNotRoot)
{
    if (::geteuid() != 0) {
        ExpectLoweredNiceKept();
        return;
    }
    std::vector<std::string> nice;
    LaunchAtNice(10, &nice);
    EXPECT_EQ(nice, (std::vector<std::string>{"10"})) << "as root";
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(plat::testing::RunAsUid(65534, "LauncherTest.DISABLED_ALoweredNiceStaysAsAnotherUser"), 0);
}

// Run by the case above as a user that is not root.
TEST_F(LauncherTest, DISABLED_ALoweredNiceStaysAsAnotherUser)
{
    ASSERT_NE(::geteuid(), 0u);
    ExpectLoweredNiceKept();
}

// An agent that ends is reaped as it ends, by the launcher's own watch, not at a
// later refresh: no zombie is left, and its launch record goes with it.
TEST_F(LauncherTest, AnAgentThatEndsIsReapedAtOnce)
{
    RegisterAgentProgram(m_script);
    CSessionAgentLauncher launcher(KESTROVA_LAUNCH_PATH);
    for (int agent = 1; agent <= 2; ++agent) {
        SCOPED_TRACE(agent);
        DWORD pid = 0;
        ASSERT_EQ(launcher.Launch(session, AgentUid(), &pid), ERROR_SUCCESS);
        // Nothing here collects it (no Reap, Running or WaitUntilEnded).
        ASSERT_TRUE(launcher.Reaped().AwaitAtLeast(static_cast<std::uint64_t>(agent), plat::testing::kHangGuard));
        siginfo_t info{};
        EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), -1);
        EXPECT_EQ(errno, ECHILD) << "no child " << pid << " left to wait for";
        EXPECT_FALSE(fs::exists(plat::StatePath("sessions/launched/" + std::to_string(pid))));
    }
}

// The launcher only reads the registry: while another process holds the machine
// hive's write lock (the service writing, or the other launchers of a start on
// many sessions, had they opened it for writing), a launch goes through at once
// rather than wait for the lock and fail with ERROR_BUSY when the wait ends.
TEST_F(LauncherTest, ALaunchReadsTheRegistryWhileAnotherHoldsItsWriteLock)
{
    RegisterAgentProgram(m_script);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(plat::RegHivePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    CSessionAgentLauncher launcher(KESTROVA_LAUNCH_PATH);
    DWORD pid = 0;
    const DWORD rc = launcher.Launch(session, AgentUid(), &pid);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_EQ(rc, ERROR_SUCCESS);
    ASSERT_TRUE(launcher.WaitUntilEnded(static_cast<pid_t>(pid), plat::testing::kHangGuard));
    EXPECT_EQ(ReadReport()["session"], (std::vector<std::string>{"77"}));
}

// After a crash the service starts again while the agent it launched runs on: a
// second agent would end at once on the session's mutex. The running one is
// asked to register instead (its session's event, which the first launch made
// so the agent could hold it from its start); so is one the session started by
// itself, which no launch record names. One that has let its mutex go (it is
// ending) is not asked: a new one starts.
TEST_F(LauncherTest, AnAgentThatHoldsTheSessionIsAskedToRegisterAndNoOtherStarts)
{
    ASSERT_EQ(plat::sec::EnsureSessionFolder(session.sessionId, AgentUid()), ERROR_SUCCESS);
    const std::string folder = plat::StatePath(plat::sec::SessionFolderName(session.sessionId));
    const std::string holder = m_reports + "/holder.pid";
    // The stand-in holds the agent's mutex while its inner program runs, then
    // lives on without it.
    std::ofstream(m_script) << "#!/bin/sh\n"
                            << TEST_SESSION_AGENT_PATH << " report " << Report() << "\n"
                            << "flock -o " << folder << "/KestrovaSession.mutex sh -c 'echo $PPID $$ > " << holder
                            << ".part; mv " << holder << ".part " << holder << "; exec sleep 600'\n"
                            << "exec sleep 600\n";
    RegisterAgentProgram(m_script);
    CSessionAgentLauncher launcher(KESTROVA_LAUNCH_PATH);
    DWORD first = 0;
    ASSERT_EQ(launcher.Launch(session, AgentUid(), &first), ERROR_SUCCESS);
    // A session whose mutex nobody holds has no agent to ask: the launch
    // records (every agent's) are not read for it.
    EXPECT_EQ(launcher.RecordScans().Value(), 0u);
    std::vector<pid_t> started{static_cast<pid_t>(first)};
    struct Ender {
        std::vector<pid_t>& pids;
        ~Ender()
        {
            for (pid_t p : pids) ::kill(p, SIGKILL);
        }
    } ender{started};
    const std::u16string name = SessionEventName(session.sessionId);
    plat::sync::UniqueHandle event(plat::sync::OpenEventToWait(name));
    ASSERT_TRUE(event) << "the launch makes the session's event";
    EXPECT_EQ(plat::sync::WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(testsupport::AwaitFile(holder, [](const std::string& text) { return !text.empty(); },
                                       plat::testing::kHangGuard));
    pid_t locker = -1, inner = -1; // flock, which holds the mutex, and what it runs
    std::istringstream(testsupport::ReadFileText(holder)) >> locker >> inner;
    ASSERT_GT(locker, 0);
    started.push_back(inner);
    started.push_back(locker);

    for (int service = 0; service < 2; ++service) {
        SCOPED_TRACE(service == 0 ? "the same service" : "a service started again");
        CSessionAgentLauncher restarted(KESTROVA_LAUNCH_PATH);
        CSessionAgentLauncher& asking = service == 0 ? launcher : restarted;
        DWORD running = 0;
        EXPECT_EQ(asking.Launch(session, AgentUid(), &running), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        EXPECT_EQ(running, first);
        EXPECT_EQ(plat::sync::WaitForSingleObject(event.get(), 0), plat::sync::WAIT_OBJECT_0);
        EXPECT_EQ(asking.Running(), service == 0 ? 1u : 0u);
        EXPECT_EQ(asking.RecordScans().Value(), 1u);
    }

    // Started by the session itself while the service was stopped: no launch
    // record names it, and it is asked all the same.
    ASSERT_EQ(plat::sec::RemoveLaunchRecord(first), ERROR_SUCCESS);
    {
        CSessionAgentLauncher restarted(KESTROVA_LAUNCH_PATH);
        DWORD running = 4242;
        EXPECT_EQ(restarted.Launch(session, AgentUid(), &running), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        EXPECT_EQ(running, 0u) << "no process id is known for it";
        EXPECT_EQ(plat::sync::WaitForSingleObject(event.get(), 0), plat::sync::WAIT_OBJECT_0);
        EXPECT_EQ(restarted.Running(), 0u);
    }

    // The mutex let go, the process still there: it is no agent of the session.
    // A request left on the event (set while the earlier agent still held it, as
    // the test's handle does) stays for the new one: it registers at its start
    // and once more for the request.
    const plat::files::UniqueFd lockerEnd(static_cast<int>(::syscall(SYS_pidfd_open, locker, 0)));
    ASSERT_GE(lockerEnd.Get(), 0);
    ::kill(locker, SIGKILL);
    pollfd ended{lockerEnd.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 60000), 1);
    ASSERT_FALSE(plat::sync::IsMutexHeld(u"Session\\77\\KestrovaSession"));
    ASSERT_TRUE(SignalSessionEvent(session.sessionId, true));
    DWORD next = 0;
    ASSERT_EQ(launcher.Launch(session, AgentUid(), &next), ERROR_SUCCESS);
    started.push_back(static_cast<pid_t>(next));
    EXPECT_NE(next, first);
    EXPECT_EQ(launcher.RecordScans().Value(), 1u) << "read for a session whose mutex nobody held";
    EXPECT_EQ(plat::sync::WaitForSingleObject(event.get(), 0), plat::sync::WAIT_OBJECT_0);
}

TEST_F(LauncherTest, ALaunchThatCannotStartSaysWhy)
{
    CSessionAgentLauncher launcher(KESTROVA_LAUNCH_PATH);
    DWORD pid = 0;
    EXPECT_EQ(launcher.Launch(session, AgentUid(), &pid), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)); // no class
    RegisterAgentProgram(m_script);
    ::chmod(m_script.c_str(), 0777); // anybody could change what would run
    EXPECT_EQ(launcher.Launch(session, AgentUid(), &pid), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ::chmod(m_script.c_str(), 0755);
    struct passwd* none = ::getpwuid(4000000);
    if (none == nullptr && ::geteuid() == 0) {
        EXPECT_EQ(launcher.Launch(session, 4000000, &pid), static_cast<DWORD>(ERROR_NO_SUCH_USER));
    }
    CSessionAgentLauncher missing(root.Join("bin/absent"));
    EXPECT_EQ(missing.Launch(session, AgentUid(), &pid), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(launcher.Running(), 0u);
}

} // namespace
