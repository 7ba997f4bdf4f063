#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include "platform/base/Text.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/identity/LaunchRecord.h"
#include "platform/identity/ProcessTable.h"
#include "platform/session/Session.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/stateroot/TempStateRoot.h"

using namespace plat;
using namespace plat::wts;
namespace fs = std::filesystem;

namespace {

std::string NameOf(uid_t uid)
{
    const passwd* pw = ::getpwuid(uid);
    return pw ? pw->pw_name : std::to_string(uid);
}

class LogindFolder {
public:
    LogindFolder() : m_root((fs::temp_directory_path() / "kestrova-logind-XXXXXX").string())
    {
        if (::mkdtemp(m_root.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        fs::create_directories(m_root + "/sessions");
    }
    ~LogindFolder()
    {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    void Session(const std::string& name, const std::string& text) { std::ofstream(m_root + "/sessions/" + name) << text; }
    const std::string& Root() const { return m_root; }

private:
    std::string m_root;
};

struct SourceGuard {
    ~SourceGuard() { SetSessionSource(nullptr); }
};

} // namespace

TEST(MachineSessionSource, ReadsTheGraphicalSessionsOfLogind)
{
    plat::testing::TempStateRoot root;
    LogindFolder logind;
    const std::string uid = std::to_string(::getuid());
    logind.Session("3", "UID=" + uid + "\nUSER=x\nSTATE=active\nTYPE=x11\nCLASS=user\nDISPLAY=:1\nAUDIT=3\n"
                        "REALTIME=1767225600000000\n");
    logind.Session("5", "UID=" + uid + "\nSTATE=online\nTYPE=wayland\nCLASS=user\nREMOTE=1\nAUDIT=5\n");
    logind.Session("c1", "UID=120\nSTATE=active\nTYPE=x11\nCLASS=greeter\nAUDIT=7\n");
    logind.Session("6", "UID=" + uid + "\nSTATE=active\nTYPE=tty\nCLASS=user\nAUDIT=6\n");        // not graphical
    logind.Session("8", "UID=" + uid + "\nSTATE=closing\nTYPE=x11\nCLASS=user\nAUDIT=8\n");       // ending
    logind.Session("9", "UID=" + uid + "\nSTATE=active\nTYPE=x11\nCLASS=user\nAUDIT=banana\n");   // damaged
    logind.Session("10", "UID=" + uid + "\nSTATE=active\nTYPE=x11\nCLASS=user\n");                // no audit id
    logind.Session("bad.name", "UID=0\nSTATE=active\nTYPE=x11\nCLASS=user\nAUDIT=11\n");          // not logind's
    MachineSessionSource source(logind.Root());
    std::vector<SessionRecord> sessions;
    ASSERT_EQ(source.Enumerate(&sessions), ERROR_SUCCESS);
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0].sessionId, 3u);
    EXPECT_EQ(sessions[0].state, WTSActive);
    EXPECT_EQ(Utf16ToUtf8(sessions[0].userName), NameOf(::getuid()));
    EXPECT_EQ(sessions[0].uid, ::getuid());
    EXPECT_EQ(sessions[0].domain, sec::LocalDomainName());
    EXPECT_EQ(sessions[0].logonType, kInteractiveLogon);
    EXPECT_EQ(sessions[0].logonTime, FileTimeFromUnixSeconds(1767225600));
    EXPECT_EQ(sessions[0].display, ":1");
    EXPECT_EQ(sessions[0].runtimeDir, "/run/user/" + uid);
    EXPECT_EQ(sessions[1].sessionId, 5u);
    EXPECT_EQ(sessions[1].state, WTSDisconnected);
    EXPECT_EQ(sessions[1].logonType, kRemoteInteractiveLogon);
    EXPECT_EQ(sessions[2].sessionId, 7u);
    EXPECT_EQ(sessions[2].state, WTSConnected);
    EXPECT_TRUE(sessions[2].userName.empty());
}

// Each listing of a terminal server's sessions, each of its own user, would read
// the password database once per session: a session's account is looked up once,
// and again only when the database file changes or once no session of its uid
// was listed; a uid without an account is looked up at each listing.
TEST(MachineSessionSource, LooksEachSessionsAccountUpOnceUntilTheDatabaseChangesOrItsSessionsGo)
{
    plat::testing::TempStateRoot root;
    LogindFolder logind;
    auto session = [&](uid_t uid) {
        logind.Session(std::to_string(uid), "UID=" + std::to_string(uid) + "\nUSER=listed" + std::to_string(uid) +
                                                "\nSTATE=active\nTYPE=x11\nCLASS=user\nAUDIT=" + std::to_string(uid) +
                                                "\n");
    };
    for (uid_t uid : {5001u, 5002u, 5003u}) session(uid);
    const std::string database = logind.Root() + "/passwd";
    std::ofstream(database) << "u5001:x:5001:5001::/:/bin/sh\n";
    std::map<uid_t, int> lookups;
    AccountLookup accounts;
    accounts.database = database;
    accounts.nameOf = [&](uid_t uid) -> std::optional<std::string> {
        ++lookups[uid];
        if (uid == 5003) return std::nullopt; // no account
        return "u" + std::to_string(uid);
    };
    MachineSessionSource source(logind.Root(), accounts);
    auto list = [&] {
        std::vector<SessionRecord> sessions;
        EXPECT_EQ(source.Enumerate(&sessions), ERROR_SUCCESS);
        return sessions;
    };

    std::vector<SessionRecord> sessions = list();
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0].userName, u"u5001");
    EXPECT_EQ(sessions[0].uid, 5001u);
    EXPECT_EQ(sessions[2].userName, u"listed5003");
    EXPECT_FALSE(sessions[2].uid);
    sessions = list();
    EXPECT_EQ(sessions[1].userName, u"u5002");
    EXPECT_EQ(sessions[1].uid, 5002u);
    EXPECT_EQ(lookups, (std::map<uid_t, int>{{5001, 1}, {5002, 1}, {5003, 2}}));

    std::ofstream(database, std::ios::app) << "u5002:x:5002:5002::/:/bin/sh\n";
    list();
    EXPECT_EQ(lookups, (std::map<uid_t, int>{{5001, 2}, {5002, 2}, {5003, 3}}));

    fs::remove(logind.Root() + "/sessions/5002");
    list();
    session(5002);
    sessions = list();
    EXPECT_EQ(sessions[1].userName, u"u5002");
    EXPECT_EQ(lookups, (std::map<uid_t, int>{{5001, 2}, {5002, 3}, {5003, 5}}));
}

TEST(MachineSessionSource, TheSimulatedConsoleHidesTheMachinesSessionsAndNeitherIsWrongOs)
{
    plat::testing::TempStateRoot root;
    LogindFolder logind;
    logind.Session("3", "UID=0\nSTATE=active\nTYPE=x11\nCLASS=user\nAUDIT=3\n");
    MachineSessionSource source(logind.Root());
    std::vector<SessionRecord> sessions;

    sec::SimulatedConsole console{u"alice"};
    console.logonTime = 1767225600;
    console.logonId = 0x5eed;
    ASSERT_EQ(sec::WriteSimulatedConsole(console), ERROR_SUCCESS);
    ASSERT_EQ(source.Enumerate(&sessions), ERROR_SUCCESS);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].sessionId, sec::kSimulatedConsoleSessionId);
    EXPECT_EQ(sessions[0].state, WTSActive);
    EXPECT_EQ(sessions[0].userName, u"alice");
    EXPECT_EQ(sessions[0].logonTime, FileTimeFromUnixSeconds(1767225600));
    EXPECT_EQ(sessions[0].logonId, 0x5eedu);
    EXPECT_TRUE(sessions[0].display.empty() && sessions[0].bus.empty() && sessions[0].runtimeDir.empty());

    // What the logon gave the session's programs is what the launcher starts them with.
    console.display = ":9";
    console.bus = "unix:path=/tmp/bus";
    console.runtimeDir = "/run/user/9";
    ASSERT_EQ(sec::WriteSimulatedConsole(console), ERROR_SUCCESS);
    ASSERT_EQ(source.Enumerate(&sessions), ERROR_SUCCESS);
    EXPECT_EQ(sessions.at(0).display, ":9");
    EXPECT_EQ(sessions.at(0).bus, "unix:path=/tmp/bus");
    EXPECT_EQ(sessions.at(0).runtimeDir, "/run/user/9");

    // A lock changes no state; a disconnect does.
    console.locked = true;
    ASSERT_EQ(sec::WriteSimulatedConsole(console), ERROR_SUCCESS);
    ASSERT_EQ(source.Enumerate(&sessions), ERROR_SUCCESS);
    EXPECT_EQ(sessions.at(0).state, WTSActive);
    console.disconnected = true;
    ASSERT_EQ(sec::WriteSimulatedConsole(console), ERROR_SUCCESS);
    ASSERT_EQ(source.Enumerate(&sessions), ERROR_SUCCESS);
    EXPECT_EQ(sessions.at(0).state, WTSDisconnected);

    ASSERT_EQ(sec::WriteSimulatedConsole(sec::SimulatedConsole{}), ERROR_SUCCESS);
    ASSERT_EQ(source.Enumerate(&sessions), ERROR_SUCCESS);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].state, WTSConnected);

    // A damaged record still hides the machine's sessions: nobody's console.
    std::ofstream(sec::SimulatedConsoleFilePath()) << "KestrovaConsoleSession\t1\nUser\tbob\nGarbage\n";
    ASSERT_EQ(source.Enumerate(&sessions), ERROR_SUCCESS);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].userName.empty());

    ASSERT_EQ(sec::WriteSimulatedConsole(std::nullopt), ERROR_SUCCESS);
    ASSERT_EQ(source.Enumerate(&sessions), ERROR_SUCCESS);
    EXPECT_EQ(sessions.at(0).sessionId, 3u);

    MachineSessionSource nothing(logind.Root() + "/missing");
    EXPECT_EQ(nothing.Enumerate(&sessions), ERROR_APP_WRONG_OS);
}

TEST(SessionCalls, WtsAndLsaFollowTheInstalledSource)
{
    SourceGuard guard;
    auto source = std::make_shared<FakeSessionSource>();
    SessionRecord alice;
    alice.sessionId = 4;
    alice.state = WTSActive;
    alice.userName = u"alice";
    alice.domain = u"HOST";
    alice.logonTime = 77;
    SessionRecord greeter;
    greeter.sessionId = 9;
    source->Set({alice, greeter});
    SetSessionSource(source);

    std::vector<WTS_SESSION_INFO> sessions;
    ASSERT_EQ(WTSEnumerateSessions(&sessions), TRUE_);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1].State, WTSConnected);

    std::vector<LUID> logons;
    ASSERT_EQ(LsaEnumerateLogonSessions(&logons), STATUS_SUCCESS);
    ASSERT_EQ(logons.size(), 1u); // the logon screen has no logon session
    SECURITY_LOGON_SESSION_DATA data;
    ASSERT_EQ(LsaGetLogonSessionData(logons[0], &data), STATUS_SUCCESS);
    EXPECT_EQ(data.UserName, u"alice");
    EXPECT_EQ(data.Session, 4u);
    EXPECT_EQ(data.LogonTime, 77u);
    EXPECT_EQ(data.LogonType, kInteractiveLogon);
    EXPECT_EQ(LsaNtStatusToWinError(LsaGetLogonSessionData(LUID{9, 0}, &data)), ERROR_NO_SUCH_LOGON_SESSION);

    source->Set({}, ERROR_APP_WRONG_OS);
    EXPECT_EQ(WTSEnumerateSessions(&sessions), FALSE_);
    EXPECT_EQ(GetLastError(), ERROR_APP_WRONG_OS);
}

// What the launched process starts carries the session in KESTROVA_SESSION: the
// process takes it for itself when no record names it, never for another one.
TEST(LaunchRecord, ThisProcessWithoutARecordTakesTheSessionItsVariableNames)
{
    plat::testing::TempStateRoot root;
    struct VariableGuard {
        ~VariableGuard() { ::unsetenv(sec::kLaunchedSessionVariable); }
    } guard;
    const DWORD self = static_cast<DWORD>(::getpid());
    const DWORD own = sec::ProcProcessTable().Find(self)->sessionId; // the audit session, if any
    const struct {
        const char* value;
        std::optional<DWORD> named;
    } cases[] = {{"42", 42u}, {"4294967294", 4294967294u}, {"0", std::nullopt}, {"4294967295", std::nullopt},
                 {"-1", std::nullopt}, {"42x", std::nullopt}, {"", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv(sec::kLaunchedSessionVariable, c.value, 1);
        EXPECT_EQ(sec::SessionNamedByEnvironment(), c.named);
        EXPECT_EQ(sec::ProcProcessTable().Find(self)->sessionId, c.named.value_or(own));
    }
    // The launcher's record names the process: it decides.
    ::setenv(sec::kLaunchedSessionVariable, "42", 1);
    ASSERT_EQ(sec::WriteLaunchRecord(self, 7), ERROR_SUCCESS);
    EXPECT_EQ(sec::ProcProcessTable().Find(self)->sessionId, 7u);
    EXPECT_EQ(sec::RemoveLaunchRecord(self), ERROR_SUCCESS);
    // Another process's variable is its own affair. (The parent is not this
    // machine's when it was started with another state root than this test's.)
    const pid_t parent = ::getppid();
    const auto parentRecord = sec::ProcProcessTable().Find(static_cast<DWORD>(parent));
    EXPECT_TRUE(!parentRecord || parentRecord->sessionId != 42u);
}

// The service asks whether an agent it launched still runs in a session for its
// user; a record whose process is gone is removed on the way.
TEST(LaunchRecord, FindsTheLiveLaunchedProcessOfASessionsUser)
{
    plat::testing::TempStateRoot root;
    const DWORD self = static_cast<DWORD>(::getpid());
    const uid_t uid = ::getuid();
    EXPECT_FALSE(sec::LaunchedProcessIn(42, uid));
    ASSERT_EQ(sec::WriteLaunchRecord(self, 42), ERROR_SUCCESS);
    EXPECT_EQ(sec::LaunchedProcessIn(42, uid), self);
    EXPECT_FALSE(sec::LaunchedProcessIn(43, uid));
    EXPECT_FALSE(sec::LaunchedProcessIn(42, uid + 1));

    // Above PID_MAX_LIMIT: no process has that id.
    const std::string gone = StatePath("sessions/launched/4194305");
    std::ofstream(gone) << "KestrovaLaunch\t1\nStart\t1\nSession\t42\n";
    // Our pid with another start: a later process, which the record says nothing of.
    const auto start = sec::ProcessStartTime(self);
    ASSERT_TRUE(start);
    const std::string parent = StatePath("sessions/launched/" + std::to_string(::getppid()));
    std::ofstream(parent) << "KestrovaLaunch\t1\nStart\t" << (*start + 1) << "\nSession\t42\n";
    EXPECT_EQ(sec::LaunchedProcessIn(42, uid), self);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(parent)); // its process runs: not ours to judge
    fs::remove(parent);
    EXPECT_EQ(sec::RemoveLaunchRecord(self), ERROR_SUCCESS);
    EXPECT_FALSE(sec::LaunchedProcessIn(42, uid));
}

TEST(LaunchRecord, GivesTheSessionOnlyToTheProcessItNames)
{
    plat::testing::TempStateRoot root;
    const DWORD self = static_cast<DWORD>(::getpid());
    ASSERT_EQ(sec::WriteLaunchRecord(self, 42), ERROR_SUCCESS);
    EXPECT_EQ(sec::LaunchedSessionOf(self), 42u);
    EXPECT_EQ(sec::ProcProcessTable().Find(self)->sessionId, 42u);

    // The same pid with another start time: a later process that inherits nothing.
    const auto start = sec::ProcessStartTime(self);
    ASSERT_TRUE(start);
    std::ofstream(StatePath("sessions/launched/" + std::to_string(self)))
        << "KestrovaLaunch\t1\nStart\t" << (*start + 1) << "\nSession\t42\n";
    EXPECT_FALSE(sec::LaunchedSessionOf(self));
    EXPECT_NE(sec::ProcProcessTable().Find(self)->sessionId, 42u);

    std::ofstream(StatePath("sessions/launched/" + std::to_string(self))) << "KestrovaLaunch\t1\nStart\tx\n";
    EXPECT_FALSE(sec::LaunchedSessionOf(self));
    EXPECT_EQ(sec::RemoveLaunchRecord(self), ERROR_SUCCESS);
    EXPECT_EQ(sec::RemoveLaunchRecord(self), ERROR_SUCCESS);
    EXPECT_FALSE(sec::LaunchedSessionOf(self));
}
