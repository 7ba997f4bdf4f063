// What the session map logs while a thread serves a user's call: what the
// service says about its own work (sessions found, agents started) is never
// charged to that caller, and an agent's registration is bounded per session,
// not per uid; what the caller's own input makes it say stays bounded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/QXLog.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/sessions/SessionMap.h"
#include "kestrovaqx/sessions/testsupport/FakeSessionAgent.h"
#include "platform/base/PeerLineLimiter.h"
#include "platform/base/Text.h"

namespace sessionmaplog {
namespace {

using namespace plat::wts;

constexpr uid_t kUserA = 1000;

// The uid whose call this thread serves, as the remoting layer names it.
thread_local std::optional<uid_t> t_caller;

bool CallerOfThread(uid_t* uid) noexcept
{
    if (!t_caller) return false;
    *uid = *t_caller;
    return true;
}

// The thread serves a call of the uid while this lives.
class ServedCall {
public:
    explicit ServedCall(uid_t uid) { t_caller = uid; }
    ~ServedCall() { t_caller.reset(); }
    ServedCall(const ServedCall&) = delete;
    ServedCall& operator=(const ServedCall&) = delete;
};

class NoEvents final : public ISessionMapEvents {
public:
    void OnUsersLoggedIn() override {}
    void OnNoUsersLoggedIn() override {}
    void OnSessionFailure() override {}
    void SaveException(CExceptionRecord) override {}
};

class StartingLauncher final : public ISessionAgentLauncher {
public:
    DWORD Launch(const SessionRecord&, uid_t, DWORD* pid) override
    {
        *pid = 4242;
        return ERROR_SUCCESS;
    }
};

// A session map over a fake session list, with the process's line limiter on
// a manual clock and the line owner of a served call installed.
class SessionMapLogTest : public ::testing::Test {
protected:
    SessionMapLogTest()
    {
        SetSessionSource(m_source);
        plat::SetPeerLineLimiter(m_limiter);
        qxlog::SetLineOwner(CallerOfThread);
    }
    ~SessionMapLogTest() override
    {
        qxlog::SetLineOwner(nullptr);
        plat::SetPeerLineLimiter(nullptr);
        SetSessionSource(nullptr);
    }

    // Sessions first..first+count-1, active, each of its own user.
    void SetSessions(DWORD first, int count, const std::u16string& userPrefix, bool sameUser)
    {
        std::vector<SessionRecord> records;
        for (int i = 0; i < count; ++i) {
            SessionRecord r;
            r.sessionId = first + static_cast<DWORD>(i);
            r.state = WTSActive;
            r.userName = sameUser ? userPrefix : userPrefix + plat::Utf8ToUtf16(std::to_string(i));
            r.domain = u"HOST";
            r.uid = ::getuid();
            records.push_back(r);
        }
        m_source->Set(records, ERROR_SUCCESS);
    }
    CSessionMap::Options Options()
    {
        CSessionMap::Options o;
        o.clock = &clock;
        o.events = &events;
        o.launcher = &launcher;
        o.hasInteractiveProcess = [] { return false; };
        o.serviceUid = ::getuid();
        return o;
    }
    std::size_t Count(const std::string& fragment)
    {
        const auto messages = log->Messages();
        return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
            return m.find(fragment) != std::string::npos;
        }));
    }

    testsupport::ScopedStateRoot root;
    testsupport::ScopedLogCapture log;
    std::shared_ptr<FakeSessionSource> m_source = std::make_shared<FakeSessionSource>();
    plat::ManualClock clock;
    std::shared_ptr<plat::PeerLineLimiter> m_limiter = std::make_shared<plat::PeerLineLimiter>(clock);
    NoEvents events;
    StartingLauncher launcher;
};

constexpr char kRegistered[] = "Received a callback interface from KestrovaSession.exe";

// One user with seven sessions: each agent's registration, served on a call of
// that user that also refreshes the map, is logged; seven, not the five a
// minute that one kind of line of one uid gets.
TEST_F(SessionMapLogTest, OneUserWithSevenSessionsHasSevenRegistrationLines)
{
    CSessionMap map(Options());
    SetSessions(11, 7, u"alice", true);
    auto agent = MakeComObject<CFakeSessionAgent>();
    for (std::int32_t id = 11; id < 18; ++id) {
        ServedCall call(kUserA);
        map.UpdateSessionList();
        map.SetKestrovaSessionData(id, u"HOST", u"alice", agent.Get(), 500 + static_cast<DWORD>(id));
    }
    EXPECT_EQ(7u, Count(kRegistered)) << ::testing::PrintToString(log->Messages());
    for (std::int32_t id = 11; id < 18; ++id)
        EXPECT_EQ(1u, Count(std::string(kRegistered) + "  (Session ID=" + std::to_string(id) + ", Process ID=" +
                            std::to_string(500 + id)))
            << id;
    EXPECT_EQ(7u, Count("Discovered new session.  (Session ID="));
    EXPECT_EQ(0u, Count("Left out"));
}

// The other side of that bound: one session whose process registers again and
// again is held to a few lines a minute, said with their count once the
// minute is over; another session of the same user still has its own.
TEST_F(SessionMapLogTest, RegistrationsRepeatedInOneSessionAreBoundedForThatSession)
{
    CSessionMap map(Options());
    SetSessions(11, 2, u"alice", true);
    map.UpdateSessionList();
    auto agent = MakeComObject<CFakeSessionAgent>();
    {
        ServedCall call(kUserA);
        for (int i = 0; i < 20; ++i) map.SetKestrovaSessionData(11, u"HOST", u"alice", agent.Get(), 511);
        map.SetKestrovaSessionData(12, u"HOST", u"alice", agent.Get(), 512);
    }
    EXPECT_EQ(plat::PeerLineLimiter::kLinesPerMinute, Count(std::string(kRegistered) + "  (Session ID=11,"));
    EXPECT_EQ(1u, Count(std::string(kRegistered) + "  (Session ID=12,"));
    m_limiter->Flush();
    EXPECT_EQ(1u, Count("Left out 15 more lines about uid 1000 in session 11 in the last minute (\"" +
                        std::string(kRegistered)))
        << ::testing::PrintToString(log->Messages());
}

// A refresh that user A's call starts and that finds ten new sessions of other
// users logs each of them and each agent it starts: that is the service's own
// work, not A's share. What A's own input makes the map say (an agent offered
// for a session that does not exist) stays within A's share.
TEST_F(SessionMapLogTest, ARefreshStartedByAUsersCallLogsEveryNewSessionOfOthers)
{
    CSessionMap map(Options());
    SetSessions(21, 10, u"user", false);
    auto agent = MakeComObject<CFakeSessionAgent>();
    {
        ServedCall call(kUserA);
        map.UpdateSessionList();
        for (int i = 0; i < 8; ++i) map.SetKestrovaSessionData(99, u"HOST", u"mallory", agent.Get(), 600);
    }
    EXPECT_EQ(10u, Count("Discovered new session.  (Session ID=")) << ::testing::PrintToString(log->Messages());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(1u, Count("User=user" + std::to_string(i) + ")")) << i;
    EXPECT_EQ(10u, Count("Successfully restarted KestrovaSession  (Session ID="));
    EXPECT_EQ(plat::PeerLineLimiter::kLinesPerMinute, Count("Passed a kestrova session interface with an invalid session ID"));
    m_limiter->Flush();
    EXPECT_EQ(1u, Count("Left out 3 more lines about uid 1000 in the last minute"));
}

} // namespace
} // namespace sessionmaplog
