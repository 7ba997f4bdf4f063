#include "kestrovaqx/sessions/SessionMap.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "platform/base/HangGuard.h"
#include "kestrovaqx/sessions/testsupport/FakeSessionAgent.h"
#include "platform/base/Text.h"
#include "platform/identity/ConsoleSession.h"

using namespace plat::wts;

namespace {

struct Sess {
    DWORD id;
    WTS_CONNECTSTATE_CLASS state;
    std::u16string user = {};
    FILETIME logonTime = 0;
    bool account = false; // the user is this test's own account
};

std::string OwnAccount()
{
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

SessionRecord Record(const Sess& s)
{
    SessionRecord r;
    r.sessionId = s.id;
    r.state = s.state;
    r.userName = s.state == WTSConnected ? std::u16string() : s.user;
    r.domain = u"HOST";
    r.logonTime = s.logonTime;
    if (s.account) r.uid = ::getuid();
    return r;
}

class RecordingEvents final : public ISessionMapEvents {
public:
    void OnUsersLoggedIn() override { notices.push_back("in"); }
    void OnNoUsersLoggedIn() override { notices.push_back("out"); }
    void OnSessionFailure() override { notices.push_back("failure"); }
    void OnSessionLogon() override { notices.push_back("logon"); }
    void SaveException(CExceptionRecord record) override { codes.push_back(record.GetEventCause()); }
    void OnSessionUsers(std::size_t sessions, const std::vector<uid_t>& uids) override
    {
        users = {sessions, uids};
    }
    std::vector<std::string> notices;
    std::vector<std::int32_t> codes;
    // The sessions with a user and their uids, as last told.
    std::pair<std::size_t, std::vector<uid_t>> users;
};

// A refresh's launches run side by side: they are recorded in the order they come.
class RecordingLauncher final : public ISessionAgentLauncher {
public:
    DWORD Launch(const SessionRecord& session, uid_t uid, DWORD* pid) override
    {
        std::lock_guard lock(m_mutex);
        launches.emplace_back(session.sessionId, uid);
        *pid = 4242;
        return result;
    }
    std::vector<std::pair<DWORD, uid_t>> launches;
    DWORD result = ERROR_SUCCESS;

private:
    std::mutex m_mutex;
};

// Holds each launch until the test opens it, counting those under way.
class GateLauncher final : public ISessionAgentLauncher {
public:
    DWORD Launch(const SessionRecord&, uid_t, DWORD* pid) override
    {
        std::unique_lock lock(m_mutex);
        m_most = std::max(m_most, ++m_inside);
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        --m_inside;
        ++m_done;
        m_changed.notify_all();
        *pid = 4242;
        return ERROR_SUCCESS;
    }
    // Whether that many were under way together (before the hang guard).
    bool AwaitUnderWay(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, plat::testing::kHangGuard, [&] { return m_inside >= count; });
    }
    void Open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    void Shut()
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }
    // Launches begun so far, ended or not.
    std::size_t Begun()
    {
        std::lock_guard lock(m_mutex);
        return m_inside + m_done;
    }
    std::size_t Most()
    {
        std::lock_guard lock(m_mutex);
        return m_most;
    }
    std::size_t Done()
    {
        std::lock_guard lock(m_mutex);
        return m_done;
    }
    // Whether that many have ended (before the hang guard).
    bool AwaitDone(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, plat::testing::kHangGuard, [&] { return m_done >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_inside = 0, m_most = 0, m_done = 0;
    bool m_open = false;
};

const FILETIME kEarly = 100, kLate = 200, kEarlier = 50;

// Removes sessions' folders for the map: records the sessions, and while held
// keeps each removal until the test lets it go.
class FolderRemoval final {
public:
    DWORD Remove(DWORD sessionId)
    {
        std::unique_lock lock(m_mutex);
        m_removed.push_back(sessionId);
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_held; });
        return ERROR_SUCCESS;
    }
    void Hold()
    {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void LetGo()
    {
        {
            std::lock_guard lock(m_mutex);
            m_held = false;
        }
        m_changed.notify_all();
    }
    // Whether a removal has begun (before the hang guard).
    bool AwaitRemoval()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, plat::testing::kHangGuard, [this] { return !m_removed.empty(); });
    }
    std::vector<DWORD> Removed()
    {
        std::lock_guard lock(m_mutex);
        return m_removed;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<DWORD> m_removed;
    bool m_held = false;
};

// A fresh source installed for the life of a test, over a fresh state root.
class SessionMapTest : public ::testing::Test {
protected:
    SessionMapTest() { SetSessionSource(m_source); }
    ~SessionMapTest() override { SetSessionSource(nullptr); }
    void Set(const std::vector<Sess>& sessions, DWORD failure = ERROR_SUCCESS)
    {
        std::vector<SessionRecord> records;
        for (const auto& s : sessions) records.push_back(Record(s));
        m_source->Set(records, failure);
    }
    // That many active sessions of one user, their ids from 100.
    void SetSessionsOfOneUser(std::size_t count)
    {
        std::vector<Sess> list;
        for (std::size_t i = 0; i < count; ++i) list.push_back({static_cast<DWORD>(100 + i), WTSActive, u"alice", kEarly, true});
        Set(list);
    }
    CSessionMap::Options Options(ISessionAgentLauncher* launcherToUse)
    {
        CSessionMap::Options o = Options();
        o.launcher = launcherToUse;
        return o;
    }
    CSessionMap::Options Options()
    {
        CSessionMap::Options o;
        o.clock = &clock;
        o.events = &events;
        o.launcher = &launcher;
        o.hasInteractiveProcess = [this] { return interactive; };
        o.serviceUid = ::getuid();
        o.removeSessionFolder = [this](DWORD id) { return folders.Remove(id); };
        return o;
    }

    testsupport::ScopedStateRoot root;
    std::shared_ptr<FakeSessionSource> m_source = std::make_shared<FakeSessionSource>();
    plat::ManualClock clock;
    RecordingEvents events;
    RecordingLauncher launcher;
    FolderRemoval folders;
    bool interactive = false;
};

struct EdgeCase {
    const char* name;
    std::vector<Sess> first;
    std::vector<Sess> second;
    std::vector<std::int32_t> ids;        // after the second refresh
    bool agentKept;                       // session 5's agent, registered after the first
    std::u16string user;                  // session 5's user after the second ("" when gone)
    const char* line;                     // logged by the second refresh
    std::vector<std::string> notices;
};

// A case prints as its name, so that CTest's test names stay the same from build to build.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class SessionMapEdges : public SessionMapTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(SessionMapEdges, FollowsTheSessionList)
{
    const EdgeCase& c = GetParam();
    testsupport::ScopedLogCapture log("KestrovaQX.SessionMap");
    CSessionMap map(Options());
    Set(c.first);
    map.UpdateSessionList();
    auto agent = MakeComObject<CFakeSessionAgent>();
    map.SetKestrovaSessionData(5, u"", u"", agent.Get(), 99);
    log->Clear();
    Set(c.second);
    map.UpdateSessionList();

    std::vector<std::int32_t> ids;
    for (const auto& record : map.GetSessions()) ids.push_back(record.GetSessionId());
    EXPECT_EQ(ids, c.ids);
    if (std::find(ids.begin(), ids.end(), 5) != ids.end()) {
        const CSessionData five = map.GetSession(5);
        EXPECT_EQ(five.GetAgent() == agent.Get(), c.agentKept);
        EXPECT_EQ(five.GetUserName(), c.user);
    } else {
        EXPECT_THROW(map.GetSession(5), std::exception);
    }
    if (*c.line != '\0') {
        EXPECT_TRUE(log->Contains(c.line)) << c.line;
    }
    EXPECT_EQ(events.notices, c.notices);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionMapEdges,
    ::testing::Values(
        EdgeCase{"SessionZeroNeverGetsARecord", {{0, WTSActive, u"svc"}, {5, WTSActive, u"alice", kEarly}},
                 {{0, WTSActive, u"svc"}, {5, WTSActive, u"alice", kEarly}}, {5}, true, u"alice", "", {"in"}},
        EdgeCase{"ActiveToConnectedIsRecreated", {{5, WTSActive, u"alice", kEarly}}, {{5, WTSConnected}}, {5}, false,
                 u"", "Discovered new session (with recycled session ID).", {"in", "out"}},
        EdgeCase{"ActiveToDisconnectedKeepsTheAgent", {{5, WTSActive, u"alice", kEarly}},
                 {{5, WTSDisconnected, u"alice", kEarly}}, {5}, true, u"alice", "Session state changed from 0 to 4",
                 {"in"}},
        EdgeCase{"DisconnectedToActiveKeepsTheAgent", {{5, WTSDisconnected, u"alice", kEarly}},
                 {{5, WTSActive, u"alice", kEarly}}, {5}, true, u"alice", "Session state changed from 4 to 0", {"in"}},
        EdgeCase{"AGoneSessionIsRemoved", {{5, WTSActive, u"alice", kEarly}, {6, WTSConnected}}, {{6, WTSConnected}},
                 {6}, false, u"", "Removing session that no longer exists in Windows (ID=5", {"in", "out"}},
        EdgeCase{"AnOlderLogonOfAnotherUserIsIgnored", {{5, WTSActive, u"alice", kEarly}},
                 {{5, WTSActive, u"bob", kEarlier}}, {5}, true, u"alice", "", {"in"}},
        EdgeCase{"ALaterLogonChangesTheUser", {{5, WTSActive, u"alice", kEarly}}, {{5, WTSActive, u"bob", kLate}},
                 {5}, false, u"bob", "Change user for session ID=5. Old Domain=HOST User=alice.  New Domain=HOST User=bob.",
                 {"in", "logon"}},
        // A user at the machine whom the look before did not see is a log-on;
        // one who is not at it (a disconnected session) is none.
        EdgeCase{"ALogOnAtTheLogonScreenIsALogOn", {{5, WTSConnected}}, {{5, WTSActive, u"alice", kEarly}}, {5}, false,
                 u"alice", "Discovered new session (with recycled session ID).", {"out", "logon", "in"}},
        EdgeCase{"ANewActiveSessionIsALogOn", {{6, WTSConnected}}, {{5, WTSActive, u"alice", kEarly}, {6, WTSConnected}},
                 {5, 6}, false, u"alice", "Discovered new session.", {"out", "logon", "in"}},
        EdgeCase{"ANewDisconnectedSessionIsNoLogOn", {{6, WTSConnected}},
                 {{5, WTSDisconnected, u"alice", kEarly}, {6, WTSConnected}}, {5, 6}, false, u"alice",
                 "Discovered new session.", {"out", "in"}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(SessionMapTest, WithoutASessionListOneConsoleRecordFollowsTheInteractiveUser)
{
    CSessionMap map(Options());
    Set({}, ERROR_APP_WRONG_OS);
    map.UpdateSessionList();
    ASSERT_EQ(map.GetSessions().size(), 1u);
    EXPECT_EQ(map.GetSession(0).GetState(), WTSConnected);
    EXPECT_TRUE(map.TerminalServicesUnavailable());
    interactive = true;
    map.UpdateSessionList();
    EXPECT_EQ(map.GetSession(0).GetState(), WTSActive);
    map.OnUserLogin(u"alice", u"HOST");
    EXPECT_EQ(map.GetSession(0).GetAccount(), u"HOST\\alice");
    map.OnUserLogout(u"alice", u"HOST");
    EXPECT_EQ(map.GetSession(0).GetState(), WTSConnected);
    EXPECT_EQ(events.notices, (std::vector<std::string>{"out", "in"}));
}

// A source that counts its listings.
class CountingSessionSource final : public ISessionSource {
public:
    explicit CountingSessionSource(std::vector<SessionRecord> records) : m_records(std::move(records)) {}
    DWORD Enumerate(std::vector<SessionRecord>* sessions) const override
    {
        ++m_listings;
        *sessions = m_records;
        return ERROR_SUCCESS;
    }
    int Listings() const { return m_listings; }

private:
    std::vector<SessionRecord> m_records;
    mutable std::atomic<int> m_listings{0};
};

// A refresh lists the sessions as often with fifty of them as with one: each
// user's name is looked up by id in one listing, not with a listing of its own.
TEST_F(SessionMapTest, ARefreshListsTheSessionsAsOftenWhateverTheirCount)
{
    std::vector<int> listings;
    for (const DWORD count : {1u, 50u}) {
        SCOPED_TRACE(count);
        std::vector<SessionRecord> records;
        for (DWORD id = 10; id < 10 + count; ++id)
            records.push_back(Record({id, WTSActive, u"user" + plat::Utf8ToUtf16(std::to_string(id)), kEarly}));
        auto source = std::make_shared<CountingSessionSource>(records);
        SetSessionSource(source);
        CSessionMap map(Options());
        map.UpdateSessionList();
        const int before = source->Listings();
        map.UpdateSessionList();
        listings.push_back(source->Listings() - before);
        const auto sessions = map.GetSessions();
        ASSERT_EQ(sessions.size(), count);
        for (const CSessionData& record : sessions)
            EXPECT_EQ(record.GetUserName(), u"user" + plat::Utf8ToUtf16(std::to_string(record.GetSessionId())));
    }
    EXPECT_EQ(listings[0], listings[1]);
}

TEST_F(SessionMapTest, AFailedEnumerationKeepsThePreviousMap)
{
    testsupport::ScopedLogCapture log;
    CSessionMap map(Options());
    Set({{5, WTSActive, u"alice", kEarly}});
    map.UpdateSessionList();
    Set({}, ERROR_ACCESS_DENIED);
    map.UpdateSessionList();
    EXPECT_EQ(map.GetSessions().size(), 1u);
    EXPECT_TRUE(log->Contains("There was an unexpected error updating the session list"))
        << ::testing::PrintToString(log->Messages());
    EXPECT_EQ(events.notices, (std::vector<std::string>{"in"}));
}

TEST_F(SessionMapTest, LaunchesAtOnceThenEveryNinetySecondsAndReportsAMissingAgentOnce)
{
    CSessionMap map(Options());
    Set({{5, WTSActive, u"alice", kEarly, true}, {6, WTSActive, u"bob", kEarly, true}});
    auto refreshAt = [&](int seconds) {
        clock.SetNow(plat::FileTimeFromUnixSeconds(1767225600 + seconds));
        map.UpdateSessionList();
    };
    refreshAt(0);
    EXPECT_EQ(launcher.launches.size(), 2u); // at once, no record of it
    EXPECT_TRUE(events.codes.empty());
    refreshAt(90); // not strictly more than 90 seconds
    EXPECT_EQ(launcher.launches.size(), 2u);
    refreshAt(91);
    EXPECT_EQ(launcher.launches.size(), 4u);
    EXPECT_EQ(events.codes, (std::vector<std::int32_t>{ExcSessionAgentRelaunched, ExcSessionAgentRelaunched}));
    events.codes.clear();
    refreshAt(300); // 300 seconds without an agent is not yet too long
    EXPECT_TRUE(std::find(events.notices.begin(), events.notices.end(), "failure") == events.notices.end());
    refreshAt(301);
    EXPECT_EQ(std::count(events.codes.begin(), events.codes.end(), ExcSessionAgentMissing), 1);
    EXPECT_EQ(std::count(events.notices.begin(), events.notices.end(), "failure"), 1);
    refreshAt(600);
    EXPECT_EQ(std::count(events.codes.begin(), events.codes.end(), ExcSessionAgentMissing), 1);
    EXPECT_EQ(launcher.launches.front().second, ::getuid());

    // An agent that registers stops the launches.
    auto agent = MakeComObject<CFakeSessionAgent>();
    map.SetKestrovaSessionData(5, u"", u"", agent.Get(), 77);
    const auto before = launcher.launches.size();
    refreshAt(1000);
    EXPECT_EQ(launcher.launches.size(), before + 1); // session 6 only
    EXPECT_EQ(launcher.launches.back().first, 6u);
}

// A refresh starts the missing agents side by side (a launch mostly waits for
// the launcher process), so a start on many sessions takes about as long as on
// one: as many launches as the bound are all under way at once. One more than
// the bound waits for one of them to end: the most under way stays the bound.
TEST_F(SessionMapTest, ARefreshRunsItsLaunchesSideBySideUpToItsBound)
{
    for (const std::size_t sessions : {CSessionMap::kLaunchesAtOnce, CSessionMap::kLaunchesAtOnce + 1}) {
        SCOPED_TRACE(sessions);
        SetSessionsOfOneUser(sessions);
        GateLauncher gate;
        CSessionMap map(Options(&gate));
        std::thread refresh([&] { map.UpdateSessionList(); });
        const bool together = gate.AwaitUnderWay(CSessionMap::kLaunchesAtOnce);
        gate.Open();
        refresh.join();
        EXPECT_TRUE(together) << "the launches ran one after another";
        EXPECT_EQ(gate.Most(), CSessionMap::kLaunchesAtOnce);
        EXPECT_EQ(gate.Done(), sessions);
    }
}

// The service's start leaves its refresh's launches behind it: the refresh
// returns with every launch still held, the users' notice given; once they are
// let go each session's agent is launched once, a refresh right after
// launching none of them again.
TEST_F(SessionMapTest, ARefreshThatLeavesItsLaunchesBehindReturnsBeforeThem)
{
    const std::size_t sessions = CSessionMap::kLaunchesAtOnce + 1;
    SetSessionsOfOneUser(sessions);
    GateLauncher gate;
    CSessionMap map(Options(&gate));
    std::promise<void> returned;
    std::thread refresh([&] {
        map.UpdateSessionList(CSessionMap::Launches::Behind);
        returned.set_value();
    });
    const bool first = returned.get_future().wait_for(plat::testing::kHangGuard) == std::future_status::ready;
    EXPECT_TRUE(first) << "the refresh waited for its launches";
    const std::size_t heldDone = gate.Done();
    gate.Open(); // a refresh that waited can end now
    refresh.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(heldDone, 0u);
    EXPECT_EQ(events.notices, std::vector<std::string>{"in"});
    EXPECT_EQ(events.users.first, sessions);
    EXPECT_TRUE(gate.AwaitDone(sessions));
    map.UpdateSessionList();
    map.Cleanup();
    EXPECT_EQ(gate.Done(), sessions);
}

// The notices of a refresh that holds the first sessions' notice (from its
// end) until the test lets it go; the rest pass.
class HeldEvents final : public ISessionMapEvents {
public:
    void OnUsersLoggedIn() override { Add("in"); }
    void OnNoUsersLoggedIn() override { Add("out"); }
    void OnSessionFailure() override { Add("failure"); }
    void OnSessionLogon() override { Add("logon"); }
    void SaveException(CExceptionRecord) override {}
    void OnSessionUsers(std::size_t, const std::vector<uid_t>&) override
    {
        std::unique_lock lock(m_mutex);
        if (!std::exchange(m_hold, false)) return;
        m_held = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    void HoldNext()
    {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    bool AwaitHeld()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, plat::testing::kHangGuard, [this] { return m_held; });
    }
    void Open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    std::vector<std::string> Notices()
    {
        std::lock_guard lock(m_mutex);
        return m_notices;
    }

private:
    void Add(const char* notice)
    {
        std::lock_guard lock(m_mutex);
        m_notices.push_back(notice);
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_hold = false, m_held = false, m_open = false;
    std::vector<std::string> m_notices;
};

// The monitor looks at the sessions before the sleep timer's change while the
// once-a-minute refresh that found a log-on has yet to tell it: the look does
// not come back before the log-on is told, so no change is asked within the
// idle time of a log-on; it is told once all the same.
TEST_F(SessionMapTest, ALookBesideARefreshThatFoundALogOnTellsItBeforeItReturns)
{
    HeldEvents held;
    CSessionMap::Options options = Options();
    options.events = &held;
    CSessionMap map(options);
    Set({{5, WTSConnected}});
    map.UpdateSessionList();
    Set({{5, WTSActive, u"alice", kEarly}});
    held.HoldNext();
    std::thread polling([&] { map.UpdateSessionList(); });
    const bool heldThere = held.AwaitHeld();
    if (heldThere) map.UpdateSessionList(); // the look
    const std::vector<std::string> afterTheLook = held.Notices();
    held.Open();
    polling.join();
    ASSERT_TRUE(heldThere) << "the refresh did not reach its notices";
    EXPECT_EQ(afterTheLook, (std::vector<std::string>{"out", "logon"}));
    EXPECT_EQ(held.Notices(), (std::vector<std::string>{"out", "logon", "in"}));
}

// A service started again after a crash finds the agent it launched before
// still running: asking it to register is no launch, so neither "Successfully
// restarted" nor an exception of code 24 follows; a launch after that counts as
// the relaunch it is.
TEST_F(SessionMapTest, AnAgentThatRunsAlreadyIsNoLaunchAndNoRelaunch)
{
    testsupport::ScopedLogCapture log("KestrovaQX.SessionMap");
    CSessionMap map(Options());
    Set({{5, WTSActive, u"alice", kEarly, true}});
    auto refreshAt = [&](int seconds) {
        clock.SetNow(plat::FileTimeFromUnixSeconds(1767225600 + seconds));
        map.UpdateSessionList();
    };
    launcher.result = ERROR_ALREADY_EXISTS;
    refreshAt(0);
    refreshAt(91);
    ASSERT_EQ(launcher.launches.size(), 2u);
    EXPECT_TRUE(events.codes.empty());
    auto count = [&](const std::string& fragment) {
        const auto messages = log->Messages();
        return std::count_if(messages.begin(), messages.end(),
                             [&](const std::string& m) { return m.find(fragment) != std::string::npos; });
    };
    EXPECT_EQ(count("Successfully restarted KestrovaSession"), 0) << ::testing::PrintToString(log->Messages());
    EXPECT_EQ(count("KestrovaSession (Process ID=4242) already runs in this session; it was asked to register again."),
              2)
        << ::testing::PrintToString(log->Messages());
    launcher.result = ERROR_SUCCESS;
    refreshAt(182);
    EXPECT_EQ(events.codes, (std::vector<std::int32_t>{ExcSessionAgentRelaunched}));
    EXPECT_EQ(count("Successfully restarted KestrovaSession"), 1);
}

// What the map tells the shares of the service's callers: the sessions that
// have a user, and the uid of each whose user has an account here, once per
// session (a uid with two sessions has two sessions' room); a session with
// no user yet (a log-on screen) is nobody's and counts for none.
TEST_F(SessionMapTest, TellsTheSessionsWithAUserAndTheirUidsForTheShares)
{
    const uid_t me = ::getuid();
    struct Case {
        const char* name;
        std::vector<Sess> sessions;
        std::size_t users;
        std::vector<uid_t> uids;
    };
    for (const Case& c : {Case{"a user's session and a log-on screen",
                               {{5, WTSActive, u"me", kEarly, true}, {6, WTSConnected}}, 1, {me}},
                          Case{"two sessions of one user",
                               {{5, WTSActive, u"me", kEarly, true}, {6, WTSDisconnected, u"me", kEarly, true}}, 2, {me, me}},
                          Case{"a user without an account here",
                               {{5, WTSActive, u"ghost", kEarly, false}, {6, WTSActive, u"me", kEarly, true}}, 2, {me}}}) {
        SCOPED_TRACE(c.name);
        CSessionMap map(Options());
        Set(c.sessions);
        map.UpdateSessionList();
        EXPECT_EQ(events.users.first, c.users);
        EXPECT_EQ(events.users.second, c.uids);
    }
}

TEST_F(SessionMapTest, NoAgentForAUserWithoutAccountOrAnotherUserWhenNotRoot)
{
    testsupport::ScopedLogCapture log("KestrovaQX.SessionMap");
    auto options = Options();
    options.serviceUid = ::getuid() + 1; // as if the service ran as somebody else, not root
    CSessionMap map(options);
    Set({{5, WTSActive, u"ghost", kEarly, false}, {6, WTSActive, u"me", kEarly, true}});
    map.UpdateSessionList();
    clock.SetNow(clock.Now() + plat::FileTimeFromUnixSeconds(200) - plat::FileTimeFromUnixSeconds(0));
    map.UpdateSessionList();
    EXPECT_TRUE(launcher.launches.empty());
    EXPECT_EQ(log->Lines().size() > 0, true);
    std::size_t noAccount = 0, otherUser = 0;
    for (const auto& m : log->Messages()) {
        noAccount += m.find("has no account here") != std::string::npos;
        otherUser += m.find("runs as another user") != std::string::npos;
    }
    EXPECT_EQ(noAccount, 1u);
    EXPECT_EQ(otherUser, 1u);
}

TEST_F(SessionMapTest, AHungAgentBlocksOnlyItsOwnCall)
{
    CSessionMap map(Options());
    Set({{5, WTSActive, u"alice", kEarly, true}, {6, WTSActive, u"bob", kEarly, true}});
    map.UpdateSessionList();
    auto hung = MakeComObject<CFakeSessionAgent>();
    hung->pingResult = RPC_E_TIMEOUT;
    map.SetKestrovaSessionData(5, u"", u"", hung.Get(), 50);
    hung->HoldPing();
    auto refresh = std::async(std::launch::async, [&] { map.UpdateSessionList(); });
    hung->WaitForPing();
    // Meanwhile the map answers, and another agent registers, in session 5 itself.
    EXPECT_TRUE(map.HaveUserSession());
    auto fresh = MakeComObject<CFakeSessionAgent>();
    map.SetKestrovaSessionData(5, u"", u"", fresh.Get(), 51);
    map.SetKestrovaSessionData(6, u"", u"", MakeComObject<CFakeSessionAgent>().Get(), 60);
    hung->ReleasePing();
    refresh.get();
    // The failed ping of the old agent does not drop the new one.
    EXPECT_EQ(map.GetSession(5).GetAgent(), fresh.Get());
    EXPECT_EQ(map.GetSession(5).GetAgentProcessId(), 51);
}

// A refresh pings its sessions' agents side by side: with one agent's ping held,
// the other's is under way too (every registration and status call waits for
// a refresh, so its pings one after another made them wait for all agents).
TEST_F(SessionMapTest, ARefreshPingsItsAgentsSideBySide)
{
    CSessionMap map(Options());
    Set({{5, WTSActive, u"alice", kEarly, true}, {6, WTSActive, u"bob", kEarly, true}});
    map.UpdateSessionList();
    auto first = MakeComObject<CFakeSessionAgent>();
    auto second = MakeComObject<CFakeSessionAgent>();
    map.SetKestrovaSessionData(5, u"", u"", first.Get(), 50);
    map.SetKestrovaSessionData(6, u"", u"", second.Get(), 60);
    first->HoldPing();
    second->HoldPing();
    auto refresh = std::async(std::launch::async, [&] { map.UpdateSessionList(); });
    const bool together = first->AwaitPing(plat::testing::kHangGuard) && second->AwaitPing(plat::testing::kHangGuard);
    first->ReleasePing();
    second->ReleasePing();
    refresh.get();
    EXPECT_TRUE(together) << "the agents were pinged one after another";
}

TEST_F(SessionMapTest, TheFirstWakeSuccessDecides)
{
    CSessionMap map(Options());
    Set({{5, WTSActive, u"a", kEarly}, {6, WTSActive, u"b", kEarly}, {7, WTSActive, u"c", kEarly}});
    map.UpdateSessionList();
    auto failing = MakeComObject<CFakeSessionAgent>();
    failing->wakeResult = E_ACCESSDENIED;
    failing->wakeIds = {u"kbd"};
    auto good = MakeComObject<CFakeSessionAgent>();
    good->wakeIds = {u"nic1", u"mouse"};
    auto late = MakeComObject<CFakeSessionAgent>();
    map.SetKestrovaSessionData(5, u"", u"", failing.Get(), 1);
    map.SetKestrovaSessionData(6, u"", u"", good.Get(), 2);
    map.SetKestrovaSessionData(7, u"", u"", late.Get(), 3);
    std::set<std::u16string> ids;
    EXPECT_EQ(map.RequestSessionWakeSetting(CWakeUpSettings{}, ids), S_OK);
    EXPECT_EQ(ids, (std::set<std::u16string>{u"kbd", u"nic1", u"mouse"}));
    EXPECT_EQ(late->wakeRequests, 0);

    good->wakeResult = E_FAIL;
    late->wakeResult = E_ACCESSDENIED;
    ids.clear();
    EXPECT_EQ(map.RequestSessionWakeSetting(CWakeUpSettings{}, ids), E_ACCESSDENIED); // the last failure
}

TEST_F(SessionMapTest, CleanupHidesIconsQuitsAgentsAndStopsRefreshing)
{
    CSessionMap map(Options());
    Set({{5, WTSActive, u"a", kEarly}});
    map.UpdateSessionList();
    auto agent = MakeComObject<CFakeSessionAgent>();
    map.SetKestrovaSessionData(5, u"", u"", agent.Get(), 1);
    map.Cleanup();
    EXPECT_EQ(agent->Shows(), (std::vector<std::int32_t>{0}));
    EXPECT_EQ(agent->quits, 1);
    EXPECT_TRUE(map.GetSessions().empty());
    map.NotifyShowTBNI(true); // no refresh after the clean-up
    EXPECT_TRUE(map.GetSessions().empty());
}

TEST_F(SessionMapTest, AnswersTheCallerChecks)
{
    CSessionMap map(Options());
    Set({{5, WTSActive, u"me", kEarly, true}, {6, WTSConnected}});
    map.UpdateSessionList();
    uid_t uid = 0;
    EXPECT_TRUE(map.UserOfSession(5, &uid));
    EXPECT_EQ(uid, ::getuid());
    EXPECT_FALSE(map.UserOfSession(6, &uid));
    EXPECT_TRUE(map.HasSession(::getuid()));
    EXPECT_FALSE(map.HasSession(::getuid() + 1));
    pid_t pid = 0;
    EXPECT_FALSE(map.AgentOfSession(5, &pid));
    map.SetKestrovaSessionData(5, u"", u"", MakeComObject<CFakeSessionAgent>().Get(), 321);
    EXPECT_TRUE(map.AgentOfSession(5, &pid));
    EXPECT_EQ(pid, 321);
    // An unknown session gets nothing.
    map.SetKestrovaSessionData(9, u"", u"", MakeComObject<CFakeSessionAgent>().Get(), 322);
    EXPECT_FALSE(map.AgentOfSession(9, &pid));
}

// A session's folder goes once the list no longer shows the session: at once
// for one that just leaves it; for one whose user logged off, not while the
// list still shows that logon (its log-off is under way), then once it drops
// it. Either is forgotten then: the same id listed again is a new session that
// gets its agent.
TEST_F(SessionMapTest, TheFolderOfASessionGoesOnceTheListDropsIt)
{
    for (const bool loggedOff : {false, true}) {
        SCOPED_TRACE(loggedOff ? "its user logged off" : "it left the list");
        RecordingLauncher launches;
        FolderRemoval removal;
        CSessionMap::Options options = Options(&launches);
        options.removeSessionFolder = [&](DWORD id) { return removal.Remove(id); };
        CSessionMap map(options);
        Set({{5, WTSActive, u"alice", kEarly, true}, {6, WTSActive, u"bob", kEarly, true}});
        map.UpdateSessionList();
        if (loggedOff) {
            map.EndSession(5);
            map.UpdateSessionList();
            EXPECT_TRUE(removal.Removed().empty());
        }
        Set({{6, WTSActive, u"bob", kEarly, true}});
        map.UpdateSessionList();
        EXPECT_EQ(removal.Removed(), std::vector<DWORD>{5});

        Set({{5, WTSActive, u"alice", kEarly, true}, {6, WTSActive, u"bob", kEarly, true}});
        map.UpdateSessionList();
        ASSERT_EQ(launches.launches.size(), 3u);
        EXPECT_EQ(launches.launches.back().first, 5u);
    }
}

// A folder's removal may take a while (it runs as the session's user): the
// map's other callers are answered meanwhile.
TEST_F(SessionMapTest, NoCallerOfTheMapWaitsForAFoldersRemoval)
{
    CSessionMap map(Options());
    Set({{5, WTSActive, u"alice", kEarly, true}, {6, WTSActive, u"bob", kEarly, true}});
    map.UpdateSessionList();
    Set({{6, WTSActive, u"bob", kEarly, true}});
    folders.Hold();
    std::thread refresh([&] { map.UpdateSessionList(); });
    const bool removing = folders.AwaitRemoval();
    const bool locked = map.LockedElsewhere();
    // Only a map left free is asked: a call would wait for the removal otherwise.
    std::size_t listed = 0;
    if (removing && !locked) listed = map.GetSessions().size();
    folders.LetGo();
    refresh.join();
    ASSERT_TRUE(removing) << "the refresh removed no folder";
    EXPECT_FALSE(locked) << "the refresh held the map's lock while it removed a folder";
    EXPECT_EQ(listed, 1u);
    EXPECT_EQ(folders.Removed(), std::vector<DWORD>{5});
}

// The service stops while the launches its start left behind are held at the
// launcher, one more waiting behind them: the stop ends with those under way,
// begins no other, and only the agents started again count as relaunches.
TEST_F(SessionMapTest, AStopEndsTheStartsHeldLaunchesAndBeginsNoneAfterThem)
{
    const std::size_t sessions = CSessionMap::kLaunchesAtOnce + 1;
    SetSessionsOfOneUser(sessions);
    GateLauncher gate;
    CSessionMap::Options options = Options(&gate);
    options.launchesStopping = [&gate] { gate.Open(); };
    CSessionMap map(options);
    // Should the stop not wait for them, they are let go before the map ends.
    struct LetGo {
        GateLauncher& gate;
        ~LetGo() { gate.Open(); }
    } letGo{gate};
    gate.Open();
    map.UpdateSessionList(); // no agent registers: the next launches are relaunches
    ASSERT_EQ(gate.Done(), sessions);
    gate.Shut();
    clock.AdvanceSeconds(91);
    map.UpdateSessionList(CSessionMap::Launches::Behind);
    ASSERT_TRUE(gate.AwaitUnderWay(CSessionMap::kLaunchesAtOnce));
    events.codes.clear();
    map.Cleanup();
    EXPECT_EQ(gate.Begun(), sessions + CSessionMap::kLaunchesAtOnce) << "a launch began after the stop";
    EXPECT_EQ(gate.Done(), gate.Begun()) << "the stop did not wait for the launches under way";
    EXPECT_EQ(std::count(events.codes.begin(), events.codes.end(), ExcSessionAgentRelaunched),
              static_cast<std::ptrdiff_t>(CSessionMap::kLaunchesAtOnce))
        << "the relaunches counted are not the launches that ran";
}

// The same user logs off at the console and on again: the console keeps a
// logon's time to the second, so a new logon within the second is told from
// the one that ended by its mark, and gets its agent. A record without marks
// (written before logons were marked) is told apart by its time alone, as it
// always was: a later second is a new logon, the same second cannot be told.
// The same holds where the map saw nothing of the log-off: both fell between
// two looks, and the new logon is a log-on all the same.
TEST_F(SessionMapTest, ALogOnAfterTheLogOffIsToldApartByItsMarkOrItsTime)
{
    struct Case {
        const char* name;
        bool marked;
        std::uint64_t secondsBetween;
        bool newAgent;
    };
    const Case cases[] = {
        {"marked, within the second", true, 0, true},
        {"unmarked, a second later", false, 1, true},
        {"unmarked, within the second", false, 0, false},
    };
    SetSessionSource(std::make_shared<MachineSessionSource>(root.Join("logind")));
    const std::u16string me = plat::Utf8ToUtf16(OwnAccount());
    const DWORD console = plat::sec::kSimulatedConsoleSessionId;
    for (const bool logOffSeen : {true, false})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (logOffSeen ? ", log-off seen" : ", log-off unseen"));
        launcher.launches.clear();
        events.notices.clear();
        testsupport::ScopedLogCapture log("KestrovaQX.SessionMap");
        CSessionMap map(Options());
        auto logOn = [&] {
            plat::sec::SimulatedConsole record{me};
            record.logonTime = clock.NowUnixSeconds();
            record.logonId = c.marked ? plat::sec::NewLogonId() : 0;
            ASSERT_EQ(plat::sec::WriteSimulatedConsole(record), ERROR_SUCCESS);
        };
        logOn();
        map.UpdateSessionList();
        ASSERT_EQ(launcher.launches.size(), 1u);
        auto agent = MakeComObject<CFakeSessionAgent>();
        map.SetKestrovaSessionData(static_cast<std::int32_t>(console), u"", u"", agent.Get(), 4242);
        if (logOffSeen) {
            map.EndSession(static_cast<std::int32_t>(console));
            map.UpdateSessionList(); // the log-off under way: its logon still listed
            ASSERT_EQ(launcher.launches.size(), 1u);
        }
        ASSERT_EQ(plat::sec::WriteSimulatedConsole(plat::sec::SimulatedConsole{}), ERROR_SUCCESS);
        clock.AdvanceSeconds(c.secondsBetween);
        logOn();
        log->Clear();
        map.UpdateSessionList();
        ASSERT_EQ(launcher.launches.size(), c.newAgent ? 2u : 1u);
        EXPECT_EQ(launcher.launches.back(), std::make_pair(console, ::getuid()));
        EXPECT_EQ(log->Contains("Discovered new session"), c.newAgent) << ::testing::PrintToString(log->Messages());
        // The agent of the logon that ended is not the new logon's.
        if (c.newAgent) {
            EXPECT_NE(map.GetSession(static_cast<std::int32_t>(console)).GetAgent(), agent.Get());
        }
        EXPECT_EQ(std::count(events.notices.begin(), events.notices.end(), "logon"), c.newAgent ? 1 : 0);
        map.Cleanup();
    }
}

} // namespace
