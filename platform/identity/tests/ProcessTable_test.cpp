#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/identity/LaunchRecord.h"
#include "platform/identity/Security.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/stateroot/TempStateRoot.h"

using namespace plat::sec;
namespace fs = std::filesystem;

namespace {

std::string U8(const std::u16string& s) { return plat::Utf16ToUtf8(s); }

constexpr std::uint32_t kUser = 65534;

std::string NameOf(std::uint32_t uid)
{
    const passwd* pw = ::getpwuid(uid);
    return pw ? pw->pw_name : std::to_string(uid);
}

bool HasGroup(const TokenInfo& token, const Sid& sid)
{
    return std::any_of(token.groups.begin(), token.groups.end(), [&](const SidAndAttributes& g) { return g.sid == sid; });
}

// A folder laid out like /proc and /run/systemd, for a ProcProcessTable over it.
class FakeMachine {
public:
    FakeMachine() : m_root((fs::temp_directory_path() / "kestrova-machine-XXXXXX").string())
    {
        if (::mkdtemp(m_root.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        fs::create_directories(Proc());
        fs::create_directories(Logind() + "/seats");
        fs::create_directories(Logind() + "/sessions");
    }
    ~FakeMachine()
    {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    std::string Proc() const { return m_root + "/proc"; }
    std::string Logind() const { return m_root + "/run/systemd"; }
    std::string Root() const { return m_root; }

    // sessionId: the audit session's file as the kernel writes it; exe: where the
    // exe link leads (none: no link, as for a kernel thread).
    // parent: the PPid line and the stat file's (with the pid as its start time).
    void AddProcess(DWORD pid, const std::string& name, std::uint32_t uid, const std::string& sessionId = "4294967295",
                    const std::string& exe = {}, DWORD parent = 0)
    {
        const std::string dir = Proc() + "/" + std::to_string(pid);
        fs::create_directories(dir);
        const std::string u = std::to_string(uid);
        Write(dir + "/status", "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" +
                                   std::to_string(pid) + "\nPPid:\t" + std::to_string(parent) + "\nUid:\t" + u + "\t" + u +
                                   "\t" + u + "\t" + u + "\nGid:\t0\t0\t0\t0\n");
        WriteStat(pid, name, parent, pid);
        Write(dir + "/sessionid", sessionId);
        if (!exe.empty()) fs::create_symlink(exe, dir + "/exe");
    }
    // The stat file as the kernel writes it: up to the place of the
    // environment (fields 47 and 48) when one is given.
    void WriteStat(DWORD pid, const std::string& name, DWORD parent, std::uint64_t start,
                   std::optional<std::pair<std::uint64_t, std::uint64_t>> environment = std::nullopt)
    {
        std::string text = std::to_string(pid) + " (" + name + ") S " + std::to_string(parent) +
                           " 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(start) + " 1000 10";
        if (environment) {
            for (int field = 25; field <= 46; ++field) text += " 0";
            text += " " + std::to_string(environment->first) + " " + std::to_string(environment->second) + " 0";
        }
        Write(Proc() + "/" + std::to_string(pid) + "/stat", text + "\n");
    }
    void RemoveProcess(DWORD pid) { fs::remove_all(Proc() + "/" + std::to_string(pid)); }
    // The service, outside every login (its audit session unset), the agent it
    // launched as the user, the agent's tray program and a program the tray
    // started (pids 1, 300, 310, 320 and 330); no launch record yet.
    void AddAgentLine()
    {
        AddProcess(1, "systemd", 0);
        AddProcess(300, "kestrovaqx", 0, "4294967295", {}, 1);
        AddProcess(310, "KestrovaSession", kUser, "4294967295", {}, 300);
        AddProcess(320, "KestrovaQXTBNI", kUser, "4294967295", {}, 310);
        AddProcess(330, "kpowercpl", kUser, "4294967295", {}, 320);
    }
    // The launcher's record of the process (the state root's), with the start
    // time AddProcess gave it.
    static void Launched(DWORD pid, DWORD session)
    {
        fs::create_directories(plat::StatePath(kLaunchRecordFolder));
        Write(plat::StatePath(std::string(kLaunchRecordFolder) + "/" + std::to_string(pid)),
              "KestrovaLaunch\t1\nStart\t" + std::to_string(pid) + "\nSession\t" + std::to_string(session) + "\n");
    }
    // The process's environment as the kernel shows it (NUL-separated entries),
    // and its working folder.
    void Environment(DWORD pid, const std::string& entries)
    {
        Write(Proc() + "/" + std::to_string(pid) + "/environ", entries);
    }
    void WorkingFolder(DWORD pid, const std::string& folder)
    {
        fs::create_symlink(folder, Proc() + "/" + std::to_string(pid) + "/cwd");
    }
    void Seat(const std::string& text) { Write(Logind() + "/seats/seat0", text); }
    void Session(const std::string& name, const std::string& text) { Write(Logind() + "/sessions/" + name, text); }

    static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

private:
    std::string m_root;
};

// A machine with a user logged on at the console in session 3 and a greeter of
// another user that was there before.
void LayOutConsoleLogin(FakeMachine& m)
{
    m.AddProcess(1, "systemd", 0, "4294967295", "/usr/lib/systemd/systemd");
    m.AddProcess(410, "gdm-greeter", 120);
    m.AddProcess(520, "bash", kUser, "3", "/usr/bin/bash");
    m.AddProcess(530, "sudo", 0, "3", "/usr/bin/sudo");
    m.Seat("IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_TTY=1\nCAN_GRAPHICAL=1\nACTIVE=3\nACTIVE_UID=65534\n"
           "SESSIONS=3 c1\nUIDS=65534 120\n");
    m.Session("3", "UID=65534\nUSER=nobody\nACTIVE=1\nSTATE=active\nCLASS=user\nSEAT=seat0\nLEADER=500\nAUDIT=3\n");
}

TEST(ProcProcessTable, TheConsoleSessionsProcessesNameItsUser)
{
    FakeMachine m;
    LayOutConsoleLogin(m);
    ProcProcessTable table(m.Proc(), m.Logind());
    EXPECT_EQ(table.ProcessIds(), (std::vector<DWORD>{1, 410, 520, 530}));
    ASSERT_EQ(table.ActiveConsoleSessionId(), 3u);

    auto user = table.Find(520);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->sessionId, 3u);
    const TokenInfo token = user->token->Snapshot();
    EXPECT_EQ(token.user, UnixUserSid(kUser));
    EXPECT_EQ(U8(token.userName), NameOf(kUser));
    EXPECT_EQ(token.domain, LocalDomainName());
    EXPECT_TRUE(HasGroup(token, LocalSid()) && HasGroup(token, InteractiveSid()) && HasGroup(token, LogonSid(0, 3)));

    // Outside any login session: session 0, not interactive.
    auto greeter = table.Find(410);
    ASSERT_TRUE(greeter);
    EXPECT_EQ(greeter->sessionId, 0u);
    EXPECT_FALSE(HasGroup(greeter->token->Snapshot(), InteractiveSid()));
    auto init = table.Find(1);
    ASSERT_TRUE(init);
    EXPECT_EQ(init->token->Snapshot().user, LocalSystemSid());
    EXPECT_FALSE(table.Find(999));
}

TEST(ProcProcessTable, ConsoleSessionFromLogindsRecords)
{
    const std::string userSeat = "IS_SEAT0=1\nACTIVE=3\nACTIVE_UID=65534\n";
    struct Case {
        const char* what;
        std::string seat; // empty: no seat file
        std::string sessionName, session; // empty name: no session file
        DWORD expected;
    } cases[] = {
        {"a user's session", userSeat, "3", "CLASS=user\nAUDIT=3\n", 3},
        {"the audit session counts, not the name", "ACTIVE=7\n", "7", "UID=1000\nCLASS=user\nAUDIT=12\n", 12},
        {"a greeter at the console", "ACTIVE=c1\n", "c1", "UID=120\nCLASS=greeter\n", kNoConsoleSession},
        {"a lock screen", "ACTIVE=c4\n", "c4", "CLASS=lock-screen\nAUDIT=9\n", kNoConsoleSession},
        {"a session without audit session", "ACTIVE=c2\n", "c2", "UID=1000\nCLASS=user\n", kNoConsoleSession},
        {"no active session", "IS_SEAT0=1\nACTIVE_UID=0\n", "3", "CLASS=user\nAUDIT=3\n", kNoConsoleSession},
        {"a name that is a path", "ACTIVE=../sessions/3\n", "3", "CLASS=user\nAUDIT=3\n", kNoConsoleSession},
        {"no session record", "ACTIVE=5\n", "", "", kNoConsoleSession},
        {"no seat record", "", "3", "CLASS=user\nAUDIT=3\n", kNoConsoleSession},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeMachine m;
        if (!c.seat.empty()) m.Seat(c.seat);
        if (!c.sessionName.empty()) m.Session(c.sessionName, c.session);
        EXPECT_EQ(ProcProcessTable(m.Proc(), m.Logind()).ActiveConsoleSessionId(), c.expected);
    }
}

TEST(ProcProcessTable, ImagePathAndName)
{
    FakeMachine m;
    const std::string kept = m.Root() + "/tool (deleted)"; // a file that really has the name
    FakeMachine::Write(kept, "");
    struct Case {
        const char* what;
        std::string kernelName, exe, path, name;
    } cases[] = {
        {"a program", "bash", "/usr/bin/bash", "/usr/bin/bash", "bash"},
        {"a name the kernel cut", "longprogramname", "/opt/app/longprogramname-x", "/opt/app/longprogramname-x",
         "longprogramname-x"},
        {"a removed program", "updated", "/opt/app/updated (deleted)", "/opt/app/updated", "updated"},
        {"a program so named", "tool (deleted)", kept, kept, "tool (deleted)"},
        {"a kernel thread", "kworker/0:1", "", "", "kworker/0:1"},
    };
    DWORD pid = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m.AddProcess(++pid, c.kernelName, 0, "4294967295", c.exe);
        auto record = ProcProcessTable(m.Proc(), m.Logind()).Find(pid);
        ASSERT_TRUE(record);
        EXPECT_EQ(U8(record->imagePath), c.path);
        EXPECT_EQ(U8(record->imageName), c.name);
    }

    FakeProcessTable fake;
    fake.AddProcess(40, u"app", MakeLocalSystemToken());
    fake.SetImagePath(40, u"/opt/app/bin/app");
    EXPECT_EQ(U8(fake.Find(40)->imagePath), "/opt/app/bin/app");
}

// What a session's agent starts runs in the agent's session: the launcher's
// record of the agent answers for the programs below it of the same user and
// audit session, and for nothing beside or above it.
TEST(ProcProcessTable, TheAgentsSessionIsThatOfWhatItStarts)
{
    plat::testing::TempStateRoot root;
    FakeMachine m;
    m.AddAgentLine();
    // Below the agent but another user's (a set-uid program), and what it started.
    m.AddProcess(340, "passwd", 1000, "4294967295", {}, 310);
    m.AddProcess(350, "helper", kUser, "4294967295", {}, 340);
    // The user's own login beside it: its own audit session, however it was started.
    m.AddProcess(360, "bash", kUser, "7", {}, 310);
    // The same user's process outside the agent's line.
    m.AddProcess(370, "cron-job", kUser, "4294967295", {}, 1);
    FakeMachine::Launched(310, 0x40000000u);
    ProcProcessTable table(m.Proc(), m.Logind());
    struct Case {
        DWORD pid, session;
    } cases[] = {{310, 0x40000000u}, {320, 0x40000000u}, {330, 0x40000000u}, {340, 0},
                 {350, 0},           {360, 7},           {370, 0},           {300, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        auto record = table.Find(c.pid);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->sessionId, c.session);
        EXPECT_EQ(HasGroup(record->token->Snapshot(), InteractiveSid()), c.session != 0 && c.pid != 300);
    }

    // A record whose process is gone (its pid taken by another start) says
    // nothing of the line. (A table reads a process's record once: a table
    // that has not seen this line yet.)
    FakeMachine::Write(plat::StatePath(std::string(kLaunchRecordFolder) + "/310"),
                       "KestrovaLaunch\t1\nStart\t1\nSession\t1073741824\n");
    EXPECT_EQ(ProcProcessTable(m.Proc(), m.Logind()).Find(320)->sessionId, 0u);
}

// The paths a table reads, for tests that count them.
class TableReads {
public:
    explicit TableReads(ProcProcessTable& table)
    {
        table.ObserveReads([this](const std::string& path) {
            std::lock_guard lock(m_mutex);
            m_paths.push_back(path);
        });
    }
    // Those of one process: its files under the /proc root and its launch record.
    int Of(const FakeMachine& m, DWORD pid) const
    {
        const std::string files = m.Proc() + "/" + std::to_string(pid) + "/";
        const std::string record = plat::StatePath(std::string(kLaunchRecordFolder) + "/" + std::to_string(pid));
        std::lock_guard lock(m_mutex);
        return static_cast<int>(std::count_if(m_paths.begin(), m_paths.end(), [&](const std::string& p) {
            return p.starts_with(files) || p == record;
        }));
    }
    int OfFile(const FakeMachine& m, DWORD pid, const std::string& file) const
    {
        const std::string path = m.Proc() + "/" + std::to_string(pid) + "/" + file;
        std::lock_guard lock(m_mutex);
        return static_cast<int>(std::count(m_paths.begin(), m_paths.end(), path));
    }
    std::vector<std::string> Paths() const
    {
        std::lock_guard lock(m_mutex);
        return m_paths;
    }
    void Clear()
    {
        std::lock_guard lock(m_mutex);
        m_paths.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_paths;
};

// What the table learns of a process is read once, for as long as that process
// runs that program: a later process of its pid, or another program run in its
// place, is read again.
TEST(ProcProcessTable, ReadsAProcessOnceUntilAnotherRunsUnderItsPid)
{
    using namespace std::string_literals;
    FakeMachine m;
    const std::string ours = m.Root() + "/ours", theirs = m.Root() + "/theirs";
    fs::create_directories(ours);
    fs::create_directories(theirs);
    struct Case {
        const char* what;
        std::string name;
        std::uint64_t start;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> environment;
        bool readAgain;
    } cases[] = {
        {"the same process", "simapp", 200, std::pair{0x7ffc1000u, 0x7ffc1400u}, false},
        {"a later process of the pid", "simapp", 201, std::pair{0x7ffc1000u, 0x7ffc1400u}, true},
        {"another program in its place", "editor", 200, std::pair{0x7ffc1000u, 0x7ffc1400u}, true},
        {"the same name run again (its environment elsewhere)", "simapp", 200, std::pair{0x7ffd2000u, 0x7ffd2400u},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m.AddProcess(1, "systemd", 0);
        m.AddProcess(200, "simapp", 0);
        m.WriteStat(200, "simapp", 1, 200, std::pair{0x7ffc1000u, 0x7ffc1400u});
        m.Environment(200, "KESTROVA_ROOT="s + theirs + "\0"s);
        ProcProcessTable table(m.Proc(), m.Logind(), ours);
        TableReads reads(table);
        EXPECT_EQ(table.ProcessIds(), (std::vector<DWORD>{1}));
        EXPECT_FALSE(table.Find(200));
        EXPECT_EQ(table.ProcessIds(), (std::vector<DWORD>{1}));
        EXPECT_EQ(reads.OfFile(m, 200, "environ"), 1);

        // Its environment now names this root; the table sees that only when
        // it takes the process for another.
        m.Environment(200, "KESTROVA_ROOT="s + ours + "\0"s);
        m.WriteStat(200, c.name, 1, c.start, c.environment);
        EXPECT_EQ(table.ProcessIds(), c.readAgain ? (std::vector<DWORD>{1, 200}) : (std::vector<DWORD>{1}));
        EXPECT_EQ(table.Find(200).has_value(), c.readAgain);
        EXPECT_EQ(reads.OfFile(m, 200, "environ"), c.readAgain ? 2 : 1);
        m.RemoveProcess(200);
    }
}

// A listing forgets the processes that ended; look-ups alone forget them too
// once the table holds many more than the machine has. What a process of the
// same pid and start time shows after that is read afresh.
TEST(ProcProcessTable, ForgetsEndedProcesses)
{
    using namespace std::string_literals;
    FakeMachine m;
    const std::string ours = m.Root() + "/ours";
    fs::create_directories(ours);
    m.AddProcess(1, "systemd", 0);
    for (DWORD pid = 200; pid < 210; ++pid) m.AddProcess(pid, "simapp", 0);
    ProcProcessTable table(m.Proc(), m.Logind(), ours);
    TableReads reads(table);
    EXPECT_EQ(table.ProcessIds().size(), 11u);
    EXPECT_EQ(table.KnownProcessCount(), 11u);
    for (DWORD pid = 200; pid < 205; ++pid) m.RemoveProcess(pid);
    EXPECT_EQ(table.ProcessIds().size(), 6u);
    EXPECT_EQ(table.KnownProcessCount(), 6u);

    // Ended, and another with its pid and start time (as a fake /proc can
    // show): nothing of the first is kept.
    m.AddProcess(200, "simapp", 0);
    m.Environment(200, "KESTROVA_ROOT="s + m.Root() + "/theirs\0"s);
    EXPECT_EQ(table.ProcessIds().size(), 6u);
    EXPECT_FALSE(table.Find(200));
    EXPECT_EQ(reads.OfFile(m, 200, "environ"), 2);

    // Short-lived processes looked up one by one, never listed: with 8
    // processes on the machine (7 and the one looked up), the table holds at
    // most twice that and 64, and the one it has just read.
    std::size_t most = 0;
    for (DWORD pid = 1000; pid < 1300; ++pid) {
        m.AddProcess(pid, "job", 0);
        ASSERT_TRUE(table.Find(pid));
        m.RemoveProcess(pid);
        most = std::max(most, table.KnownProcessCount());
    }
    EXPECT_LE(most, 2 * 8 + 64 + 1u);
    EXPECT_EQ(table.ProcessIds().size(), 6u);
    EXPECT_EQ(table.KnownProcessCount(), 7u);
}

// The session a process's line gives it is worked out once: a walk up the line
// stops at the first forebear the table has the answer of.
TEST(ProcProcessTable, AWalkUpTheLineStopsAtTheFirstForebearThatAnswers)
{
    plat::testing::TempStateRoot root;
    FakeMachine m;
    m.AddAgentLine();
    m.AddProcess(340, "helper", kUser, "4294967295", {}, 330);
    m.AddProcess(350, "helper", kUser, "4294967295", {}, 330);
    FakeMachine::Launched(310, 0x40000000u);
    ProcProcessTable table(m.Proc(), m.Logind());
    TableReads reads(table);

    ASSERT_EQ(table.Find(330)->sessionId, 0x40000000u);
    EXPECT_GT(reads.Of(m, 320), 0);
    EXPECT_GT(reads.Of(m, 310), 0);
    EXPECT_EQ(reads.Of(m, 300), 0);

    // 340's parent answers: only its stat is read, to know it is the same.
    reads.Clear();
    EXPECT_EQ(table.Find(340)->sessionId, 0x40000000u);
    EXPECT_EQ(reads.Of(m, 330), 1);
    EXPECT_EQ(reads.OfFile(m, 330, "stat"), 1);
    EXPECT_EQ(reads.Of(m, 320) + reads.Of(m, 310), 0);
    // Asked again: its own stat, status and exe, nothing else.
    reads.Clear();
    EXPECT_EQ(table.Find(340)->sessionId, 0x40000000u);
    EXPECT_EQ(reads.Paths(), (std::vector<std::string>{m.Proc() + "/340/stat", m.Proc() + "/340/status",
                                                        m.Proc() + "/340/exe"}));

    // A sibling whose parent was listed, not looked up: the walk reads the
    // parent it does not know and stops at the one it does.
    m.AddProcess(360, "helper", kUser, "4294967295", {}, 350);
    table.ProcessIds();
    reads.Clear();
    EXPECT_EQ(table.Find(360)->sessionId, 0x40000000u);
    EXPECT_GT(reads.OfFile(m, 350, "status"), 0);
    EXPECT_EQ(reads.OfFile(m, 330, "stat"), 1);
    EXPECT_EQ(reads.Of(m, 320) + reads.Of(m, 310), 0);

    // Its parent ended: it stays in the session it started in. One that
    // started there, first looked up when its line no longer leads to the
    // agent, is not in it.
    m.WriteStat(340, "helper", 1, 340);
    EXPECT_EQ(table.Find(340)->sessionId, 0x40000000u);
    m.AddProcess(370, "helper", kUser, "4294967295", {}, 1);
    EXPECT_EQ(table.Find(370)->sessionId, 0u);

    // Launch records are those of the state root the table reads them from.
    plat::testing::TempStateRoot another;
    EXPECT_EQ(table.Find(330)->sessionId, 0u);
}

// A launch record answers for 32 parents below its process, no further: what
// the walk leaves with each process counts how far up the record is.
TEST(ProcProcessTable, ARecordAnswersForALineOf32)
{
    plat::testing::TempStateRoot root;
    FakeMachine m;
    m.AddProcess(1, "systemd", 0);
    m.AddProcess(100, "KestrovaSession", kUser, "4294967295", {}, 1);
    FakeMachine::Launched(100, 9);
    for (DWORD pid = 101; pid <= 140; ++pid) m.AddProcess(pid, "sh", kUser, "4294967295", {}, pid - 1);
    std::vector<DWORD> down, up, middleFirst{120};
    for (DWORD i = 0; i <= 40; ++i) {
        down.push_back(100 + i);
        up.push_back(140 - i);
        middleFirst.push_back(140 - i);
    }
    for (const auto& [what, order] : {std::pair{"from the record down", down}, std::pair{"from the deepest up", up},
                                      std::pair{"the middle first, then from the deepest up", middleFirst}}) {
        SCOPED_TRACE(what);
        ProcProcessTable table(m.Proc(), m.Logind());
        for (DWORD pid : order) {
            SCOPED_TRACE(pid);
            EXPECT_EQ(table.Find(pid)->sessionId, pid - 100 <= 32 ? 9u : 0u);
        }
    }
}

// The service's threads share its table.
TEST(ProcProcessTable, SeveralThreadsShareOneTable)
{
    plat::testing::TempStateRoot root;
    FakeMachine m;
    m.AddProcess(1, "systemd", 0);
    m.AddProcess(310, "KestrovaSession", kUser, "4294967295", {}, 1);
    for (DWORD pid = 311; pid < 330; ++pid) m.AddProcess(pid, "helper", kUser, "4294967295", {}, pid - 1);
    FakeMachine::Launched(310, 5);
    // Processes that come and go while the threads read: made whole before
    // they show (renamed into place), removed whole.
    ProcProcessTable table(m.Proc(), m.Logind());
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            while (!stop) {
                // Half of them from the agent down, half from the deepest up.
                for (DWORD i = 0; i < 20; ++i) {
                    auto record = table.Find(t % 2 == 0 ? 310 + i : 329 - i);
                    if (!record || record->sessionId != 5) ++wrong;
                }
                for (DWORD pid : table.ProcessIds()) table.Find(pid);
            }
        });
    }
    for (DWORD pid = 2000; pid < 2100; ++pid) {
        FakeMachine staged;
        staged.AddProcess(pid, "job", 0);
        fs::rename(staged.Proc() + "/" + std::to_string(pid), m.Proc() + "/" + std::to_string(pid));
        if (pid >= 2010) m.RemoveProcess(pid - 10);
    }
    stop = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(table.ProcessIds().size(), 1u + 20u + 10u); // the last ten jobs are there
}

TEST(ProcProcessTable, TheMachinesOwnProcesses)
{
    ProcProcessTable proc;
    const DWORD self = GetCurrentProcessId();
    auto ids = proc.ProcessIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), self), ids.end());
    auto record = proc.Find(self);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->token->Snapshot().user, ::getuid() == 0 ? LocalSystemSid() : UnixUserSid(::getuid()));
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(U8(record->imagePath), exe.string());
    EXPECT_EQ(U8(record->imageName), exe.filename().string());
    EXPECT_FALSE(proc.Find(0xFFFFFFF0u));

    // A program removed while it runs keeps the path it was started from.
    FakeMachine folder;
    const std::string copy = folder.Root() + "/sleeper";
    fs::copy_file("/bin/sleep", copy);
    fs::permissions(copy, fs::perms::owner_all);
    char* argv[] = {const_cast<char*>(copy.c_str()), const_cast<char*>("60"), nullptr};
    pid_t child = 0;
    if (::posix_spawn(&child, copy.c_str(), nullptr, nullptr, argv, environ) != 0)
        GTEST_SKIP() << "cannot run a program from " << folder.Root();
    fs::remove(copy);
    auto removed = proc.Find(static_cast<DWORD>(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(removed);
    EXPECT_EQ(U8(removed->imagePath), copy);
    EXPECT_EQ(U8(removed->imageName), "sleeper");
}

// Each state root is a machine of its own: what another root's programs run is
// not among this one's processes, whatever path names that root.
TEST(ProcProcessTable, AProcessOfAnotherStateRootIsNotThisMachines)
{
    using namespace std::string_literals;
    FakeMachine m;
    const std::string root = m.Root() + "/machines/ours";
    const std::string other = m.Root() + "/machines/theirs";
    fs::create_directories(root);
    fs::create_directories(other);
    fs::create_directory_symlink(root, m.Root() + "/ours-link");
    const std::string variable = "KESTROVA_ROOT=";
    const std::string tooLarge(64 * 1024 + 1, 'x');
    struct Case {
        const char* what;
        std::optional<std::string> environment; // none: no environ file
        std::string cwd;                         // empty: no cwd link
        bool ours;
    } cases[] = {
        {"our root", "HOME=/root\0"s + variable + root + "\0LANG=C\0"s, {}, true},
        {"our root, spelt otherwise", variable + m.Root() + "/machines/./theirs/../ours/" + "\0"s, {}, true},
        {"our root through a link", variable + m.Root() + "/ours-link\0"s, {}, true},
        {"our root relative to its folder", variable + "ours\0"s, m.Root() + "/machines", true},
        {"our root relative, up and down", variable + "../ours\0"s, other, true},
        {"no variable", "HOME=/root\0PATH=/bin\0"s, {}, true},
        {"an empty variable: its default root, as without one", variable + "\0"s, {}, true},
        {"another variable so ending", "XKESTROVA_ROOT=" + other + "\0"s, {}, true},
        {"the first of two counts", variable + root + "\0"s + variable + other + "\0"s, {}, true},
        {"no environment (a kernel thread, an ended process)", ""s, {}, true},
        {"an environment that cannot be read", std::nullopt, {}, true},
        {"an environment above the cap", variable + other + "\0"s + tooLarge, {}, true},
        {"relative, its folder unknown", variable + "theirs\0"s, {}, true},
        {"garbage", "\xff\xfe\0\0=\0KESTROVA_ROOT\0\x01"s, {}, true},
        {"another root", "HOME=/root\0"s + variable + other + "\0"s, {}, false},
        {"another root, the last entry unended", "A=1\0"s + variable + other, {}, false},
        {"another root that is no folder", variable + m.Root() + "/machines/gone\0"s, {}, false},
        {"another root relative to its folder", variable + "theirs\0"s, m.Root() + "/machines", false},
        {"our root's name in another folder", variable + "ours\0"s, other, false},
        {"the second of two counts not", variable + other + "\0"s + variable + root + "\0"s, {}, false},
    };
    std::vector<DWORD> expected{1};
    m.AddProcess(1, "systemd", 0);
    DWORD pid = 100;
    for (const Case& c : cases) {
        m.AddProcess(++pid, "simapp", 0);
        if (c.environment) m.Environment(pid, *c.environment);
        if (!c.cwd.empty()) m.WorkingFolder(pid, c.cwd);
        if (c.ours) expected.push_back(pid);
    }
    // A link in the environment's place is not read.
    m.AddProcess(++pid, "simapp", 0);
    FakeMachine::Write(m.Root() + "/elsewhere", variable + other);
    fs::create_symlink(m.Root() + "/elsewhere", m.Proc() + "/" + std::to_string(pid) + "/environ");
    expected.push_back(pid);

    const ProcProcessTable table(m.Proc(), m.Logind(), root);
    EXPECT_EQ(table.ProcessIds(), expected);
    pid = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(table.Find(++pid).has_value(), c.ours);
    }
    EXPECT_TRUE(table.Find(++pid));

    // A root that is not there yet: the same by its path alone.
    const std::string unmade = m.Root() + "/machines/unmade";
    m.Environment(101, variable + unmade + "/\0"s);
    m.Environment(102, variable + other + "\0"s);
    const ProcProcessTable beforeItsRoot(m.Proc(), m.Logind(), unmade);
    EXPECT_TRUE(beforeItsRoot.Find(101));
    EXPECT_FALSE(beforeItsRoot.Find(102));
}

// A program started with another state root, as another test run starts it.
TEST(ProcProcessTable, RealProcessesOfAnotherStateRootAreNotListed)
{
    plat::testing::TempStateRoot ours;
    plat::testing::TempStateRoot theirs; // the last made is this process's root
    const std::string ourRoot = theirs.Path();
    const std::string theirRoot = ours.Path();
    struct Sleeper {
        explicit Sleeper(const std::string& root, const std::string& folder = {})
        {
            const std::string variable = "KESTROVA_ROOT=" + root;
            char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
            char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>(variable.c_str()), nullptr};
            posix_spawn_file_actions_t actions;
            ::posix_spawn_file_actions_init(&actions);
            if (!folder.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
            if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp) != 0) pid = -1;
            ::posix_spawn_file_actions_destroy(&actions);
        }
        ~Sleeper()
        {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid_t pid = -1;
    };
    const Sleeper theirsByPath(theirRoot);
    const Sleeper oursByPath(ourRoot);
    const fs::path ourPath(ourRoot);
    const Sleeper oursRelative(ourPath.filename().string(), ourPath.parent_path().string());
    ASSERT_GT(theirsByPath.pid, 0);
    ASSERT_GT(oursByPath.pid, 0);
    ASSERT_GT(oursRelative.pid, 0);

    const ProcProcessTable table;
    const auto ids = table.ProcessIds();
    auto listed = [&](pid_t pid) { return std::find(ids.begin(), ids.end(), static_cast<DWORD>(pid)) != ids.end(); };
    EXPECT_FALSE(listed(theirsByPath.pid));
    EXPECT_FALSE(table.Find(static_cast<DWORD>(theirsByPath.pid)));
    for (pid_t pid : {oursByPath.pid, oursRelative.pid}) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(listed(pid));
        EXPECT_TRUE(table.Find(static_cast<DWORD>(pid)));
    }

    // This process is its own machine's, whatever root it started with: this
    // program again, started with theirs, where the test below points its own
    // root elsewhere.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ProcProcessTable.DISABLED_ThisProcessWhateverRootItStartedWith";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), disabled.data(), nullptr};
    std::vector<std::string> variables{"KESTROVA_ROOT=" + theirRoot};
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).rfind("KESTROVA_ROOT=", 0) != 0) variables.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ProcProcessTable, DISABLED_ThisProcessWhateverRootItStartedWith)
{
    plat::testing::TempStateRoot root;
    const ProcProcessTable table;
    const auto ids = table.ProcessIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), GetCurrentProcessId()), ids.end());
    EXPECT_TRUE(table.Find(GetCurrentProcessId()));
}

TEST(SimulatedConsole, KeptInTheStateRoot)
{
    plat::testing::TempStateRoot root;
    std::optional<SimulatedConsole> console{SimulatedConsole{u"unread"}};
    ASSERT_EQ(ReadSimulatedConsole(&console), ERROR_SUCCESS);
    EXPECT_FALSE(console);

    ASSERT_EQ(WriteSimulatedConsole(SimulatedConsole{u"alice"}), ERROR_SUCCESS);
    ASSERT_EQ(ReadSimulatedConsole(&console), ERROR_SUCCESS);
    ASSERT_TRUE(console);
    EXPECT_EQ(U8(console->userName), "alice");
    struct stat st {};
    ASSERT_EQ(::stat((root.Path() + "/sessions").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    const struct {
        std::u16string name;
        bool valid;
    } names[] = {
        {u"J\u00fcrgen \u00d6", true}, {std::u16string(256, u'a'), true},   {std::u16string(257, u'a'), false},
        {u"dom\\alice", false},         {u"alice\nUser\tbob", false},      {u"a\x7f", false},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(U8(n.name));
        EXPECT_EQ(IsValidConsoleUserName(n.name), n.valid);
        EXPECT_EQ(WriteSimulatedConsole(SimulatedConsole{n.name}), n.valid ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER);
        ASSERT_EQ(ReadSimulatedConsole(&console), ERROR_SUCCESS);
        EXPECT_EQ(console->userName, n.valid ? n.name : u"alice");
        ASSERT_EQ(WriteSimulatedConsole(SimulatedConsole{u"alice"}), ERROR_SUCCESS);
    }

    // The session's display, bus and runtime folder go with its user.
    SimulatedConsole withDisplay{u"alice"};
    withDisplay.display = ":7";
    withDisplay.bus = "unix:path=/run/user/7/bus";
    withDisplay.runtimeDir = "/run/user/7";
    ASSERT_EQ(WriteSimulatedConsole(withDisplay), ERROR_SUCCESS);
    ASSERT_EQ(ReadSimulatedConsole(&console), ERROR_SUCCESS);
    EXPECT_EQ(console->display, ":7");
    EXPECT_EQ(console->bus, "unix:path=/run/user/7/bus");
    EXPECT_EQ(console->runtimeDir, "/run/user/7");
    withDisplay.runtimeDir = "run/user/7";
    EXPECT_EQ(WriteSimulatedConsole(withDisplay), ERROR_INVALID_PARAMETER);

    ASSERT_EQ(WriteSimulatedConsole(SimulatedConsole{}), ERROR_SUCCESS);
    ASSERT_EQ(ReadSimulatedConsole(&console), ERROR_SUCCESS);
    ASSERT_TRUE(console);
    EXPECT_TRUE(console->userName.empty());

    for (const char* damaged : {"", "KestrovaConsoleSession\t1", "KestrovaConsoleSession\t2\nUser\talice\n",
                                "KestrovaConsoleSession\t1\nUser\t\n", "KestrovaConsoleSession\t1\nUser\talice",
                                "KestrovaConsoleSession\t1\nUser\talice\nUser\tbob\n",
                                "KestrovaConsoleSession\t1\nUser\talice\nDisplay\t\n",
                                "KestrovaConsoleSession\t1\nUser\talice\nDisplay\t:0\nDisplay\t:1\n",
                                "KestrovaConsoleSession\t1\nUser\talice\nBus\tunix:path=/a b\n",
                                "KestrovaConsoleSession\t1\nUser\talice\nRuntime\trun/user/7\n"}) {
        SCOPED_TRACE(damaged);
        FakeMachine::Write(SimulatedConsoleFilePath(), damaged);
        EXPECT_EQ(ReadSimulatedConsole(&console), ERROR_INVALID_DATA);
    }
    // Only a regular file, never one reached through a link.
    fs::remove(SimulatedConsoleFilePath());
    FakeMachine other;
    FakeMachine::Write(other.Root() + "/elsewhere", "KestrovaConsoleSession\t1\nUser\tmallory\n");
    fs::create_symlink(other.Root() + "/elsewhere", SimulatedConsoleFilePath());
    EXPECT_NE(ReadSimulatedConsole(&console), ERROR_SUCCESS);

    fs::remove(SimulatedConsoleFilePath());
    ASSERT_EQ(WriteSimulatedConsole(SimulatedConsole{u"alice"}), ERROR_SUCCESS);
    ASSERT_EQ(WriteSimulatedConsole(std::nullopt), ERROR_SUCCESS);
    EXPECT_FALSE(fs::exists(SimulatedConsoleFilePath()));
}

TEST(MachineProcessTable, TheStateRootsConsoleStandsAboveTheMachines)
{
    plat::testing::TempStateRoot root;
    FakeMachine m;
    LayOutConsoleLogin(m);
    MachineProcessTable table(std::make_shared<ProcProcessTable>(m.Proc(), m.Logind()));
    const std::vector<DWORD> machineIds{1, 410, 520, 530};
    EXPECT_EQ(table.ActiveConsoleSessionId(), 3u);
    EXPECT_EQ(table.ProcessIds(), machineIds);

    auto userOf = [&](DWORD pid) { return table.Find(pid)->token->Snapshot(); };
    ASSERT_EQ(WriteSimulatedConsole(SimulatedConsole{u"alice"}), ERROR_SUCCESS);
    EXPECT_EQ(table.ActiveConsoleSessionId(), kSimulatedConsoleSessionId);
    std::vector<DWORD> ids = table.ProcessIds();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), kSimulatedSessionProcessId); // the console user is found first
    EXPECT_EQ(std::vector<DWORD>(ids.begin() + 1, ids.end()), machineIds);
    auto alice = table.Find(kSimulatedSessionProcessId);
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->sessionId, kSimulatedConsoleSessionId);
    const TokenInfo token = alice->token->Snapshot();
    EXPECT_EQ(U8(token.userName), "alice");
    EXPECT_EQ(token.domain, LocalDomainName());
    EXPECT_TRUE(HasGroup(token, LocalSid()) && HasGroup(token, InteractiveSid()));
    EXPECT_EQ(table.Find(520)->sessionId, 3u); // the machine's processes are still there

    // One account per name whatever its case; another user is another account.
    ASSERT_EQ(WriteSimulatedConsole(SimulatedConsole{u"ALICE"}), ERROR_SUCCESS);
    EXPECT_EQ(userOf(kSimulatedSessionProcessId).user, token.user);
    ASSERT_EQ(WriteSimulatedConsole(SimulatedConsole{u"bob"}), ERROR_SUCCESS);
    EXPECT_NE(userOf(kSimulatedSessionProcessId).user, token.user);

    // Nobody at the simulated console; a damaged record is nobody too.
    ASSERT_EQ(WriteSimulatedConsole(SimulatedConsole{}), ERROR_SUCCESS);
    EXPECT_EQ(table.ActiveConsoleSessionId(), kNoConsoleSession);
    EXPECT_EQ(table.ProcessIds(), machineIds);
    EXPECT_FALSE(table.Find(kSimulatedSessionProcessId));
    FakeMachine::Write(SimulatedConsoleFilePath(), "KestrovaConsoleSession\t1\nUser\talice");
    EXPECT_EQ(table.ActiveConsoleSessionId(), kNoConsoleSession);
    EXPECT_FALSE(table.Find(kSimulatedSessionProcessId));

    ASSERT_EQ(WriteSimulatedConsole(std::nullopt), ERROR_SUCCESS);
    EXPECT_EQ(table.ActiveConsoleSessionId(), 3u);
}

} // namespace
