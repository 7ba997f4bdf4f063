// An agent's registration judged against the real session map: the caller's
// process, session and uid must all be the session's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/service/com/KestrovaQXService.h"
#include "kestrovaqx/service/tests/ProxyBackend.h"
#include "kestrovaqx/sessions/SessionProxy.h"
#include "kestrovaqx/sessions/testsupport/FakeSessionAgent.h"
#include "platform/com/remote/CallContext.h"
#include "platform/identity/ProcessTable.h"
#include "platform/identity/Sid.h"
#include "platform/session/Session.h"

// What the remoting layer's worker does around a served call (its header is the
// layer's own).
namespace plat::remote {
void SetCurrentCallContext(const RemoteCallContext* context) noexcept;
}

namespace agent_registration {

using ProxyBackend = testsupport::ProxyBackend;

// The caller a remote call would carry, for the life of the scope.
class ScopedCaller {
public:
    ScopedCaller(uid_t uid, pid_t pid)
    {
        m_context.uid = uid;
        m_context.pid = pid;
        m_context.serverUid = 0; // the caller is never the service's own user
        plat::remote::SetCurrentCallContext(&m_context);
    }
    ~ScopedCaller() { plat::remote::SetCurrentCallContext(nullptr); }

private:
    plat::RemoteCallContext m_context;
};

constexpr uid_t kAlice = 61001;
constexpr uid_t kBob = 61002;
constexpr DWORD kAgentPid = 4242;  // alice's, in session 5
constexpr DWORD kStrayPid = 4343;  // alice's, in a session the map does not know

struct RegistrationCase {
    const char* name;
    uid_t callerUid;
    pid_t callerPid;
    DWORD sessionId;
    DWORD processId;
    HRESULT expected;
};

// A case prints as its name, so that CTest's test names stay the same from build to build.
void PrintTo(const RegistrationCase& c, std::ostream* os) { *os << c.name; }

class AgentRegistration : public ::testing::TestWithParam<RegistrationCase> {
protected:
    AgentRegistration()
    {
        using namespace plat::wts;
        auto session = [](DWORD id, uid_t uid, std::u16string user) {
            SessionRecord r;
            r.sessionId = id;
            r.state = WTSActive;
            r.userName = std::move(user);
            r.domain = u"HOST";
            r.uid = uid;
            return r;
        };
        m_source->Set({session(5, kAlice, u"alice"), session(6, kBob, u"bob")});
        SetSessionSource(m_source);
        auto alice = plat::sec::UnixUserSid(kAlice);
        m_table->AddProcess(kAgentPid, u"KestrovaSession", plat::sec::MakeInteractiveUserToken(alice, u"HOST", u"alice", 5, 5));
        m_table->AddProcess(kStrayPid, u"KestrovaSession", plat::sec::MakeInteractiveUserToken(alice, u"HOST", u"alice", 9, 9));
        plat::sec::SetProcessTable(m_table);
    }
    ~AgentRegistration() override
    {
        plat::sec::SetProcessTable(nullptr);
        plat::wts::SetSessionSource(nullptr);
    }
    CSessionProxy::Options Options()
    {
        CSessionProxy::Options o;
        o.clock = &clock;
        o.serviceUid = 0;
        o.appProtSettings = [] { return CAppProtSettings(); };
        o.scriptsDir = [] { return std::u16string(u"/nonexistent"); };
        return o;
    }

    testsupport::ScopedStateRoot root;
    std::shared_ptr<plat::wts::FakeSessionSource> m_source = std::make_shared<plat::wts::FakeSessionSource>();
    std::shared_ptr<plat::sec::FakeProcessTable> m_table = std::make_shared<plat::sec::FakeProcessTable>();
    plat::ManualClock clock;
};

TEST_P(AgentRegistration, TheCallerMustBeTheSessionsOwnProcessAndUser)
{
    const RegistrationCase& c = GetParam();
    CSessionProxy proxy(Options());
    proxy.GetMap().UpdateSessionList();
    CKestrovaQXService service(std::make_shared<ProxyBackend>(proxy), proxy.GetSessionDirectory());
    auto agent = MakeComObject<CFakeSessionAgent>();
    {
        ScopedCaller caller(c.callerUid, c.callerPid);
        EXPECT_EQ(service.SetQXSession(agent.Get(), c.sessionId, c.processId, u"", u""), c.expected);
    }
    pid_t registered = 0;
    EXPECT_EQ(proxy.GetMap().AgentOfSession(5, &registered), c.expected == S_OK);
    if (c.expected == S_OK) {
        EXPECT_EQ(registered, static_cast<pid_t>(kAgentPid));
    }
    EXPECT_FALSE(proxy.GetMap().AgentOfSession(6, nullptr));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AgentRegistration,
    ::testing::Values(RegistrationCase{"TheSessionsAgent", kAlice, kAgentPid, 5, kAgentPid, S_OK},
                      RegistrationCase{"AnotherPid", kAlice, kAgentPid, 5, kAgentPid + 1, E_ACCESSDENIED},
                      RegistrationCase{"AnotherSession", kAlice, kAgentPid, 6, kAgentPid, E_ACCESSDENIED},
                      RegistrationCase{"AnotherUid", kBob, kAgentPid, 5, kAgentPid, E_ACCESSDENIED},
                      RegistrationCase{"AProcessOfNoKnownSession", kAlice, kStrayPid, 9, kStrayPid, E_ACCESSDENIED},
                      RegistrationCase{"AProcessNotRunning", kAlice, 4444, 5, 4444, E_ACCESSDENIED}),
    [](const auto& param) { return std::string(param.param.name); });

// The service's own call passes no caller check: the map alone answers.
TEST_F(AgentRegistration, AnUnknownSessionFailsInTheMap)
{
    CSessionProxy proxy(Options());
    proxy.GetMap().UpdateSessionList();
    CKestrovaQXService service(std::make_shared<ProxyBackend>(proxy), proxy.GetSessionDirectory());
    auto agent = MakeComObject<CFakeSessionAgent>();
    EXPECT_EQ(service.SetQXSession(agent.Get(), 9, kStrayPid, u"", u""), E_FAIL);
    EXPECT_EQ(service.SetQXSession(agent.Get(), 5, kAgentPid, u"", u""), S_OK);
}

} // namespace agent_registration
