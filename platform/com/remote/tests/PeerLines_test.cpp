// The remoting layer's lines about a peer in the process's installed limiter,
// the one the program's own lines about that uid share.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/base/HangGuard.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/base/PeerLineLimiter.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/com/remote/testsupport/LogLines.h"
#include "platform/com/remote/testsupport/TestObjects.h"
#include "platform/com/remote/testsupport/UnixSockets.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

using namespace plat::remote;
using namespace plat::remote::testing;

// As another user: one connection to the test server, held while twelve
// more are each refused (closed at once), then closed; 'r' once done.
TEST(PeerLinesChild, DISABLED_RefusedConnections)
{
    if (std::getenv("KESTROVA_PEER_LINES_CHILD") == nullptr) GTEST_SKIP();
    const std::string socket = TestServerSocketPath();
    const int held = ConnectUnixSocket(socket);
    ASSERT_GE(held, 0);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(ClosedAtOnce(socket)) << i;
    ::close(held);
    ASSERT_EQ(1, ::write(3, "r", 1));
}

// With a limiter installed, a runtime's lines about a uid are counted there
// (its own limiter stays empty), and when the refusals stop the installed
// limiter's timer says the rest at the minute's end, with no other line to
// bring it.
TEST(RemotingPeerLines, TheInstalledLimiterCountsTheLayersLinesAndSaysTheRestAtTheMinutesEnd)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    plat::testing::TempStateRoot root;
    RegisterTestInterfaces();
    RegisterTestClasses();
    LogLines log;
    plat::ManualClock clock;
    auto limiter = std::make_shared<plat::PeerLineLimiter>(clock);
    plat::SetPeerLineLimiter(limiter);
    {
        RemotingLimits limits;
        limits.connectionsPerUid = 1;
        CRemotingRuntime server(&clock, limits);
        auto factory = MakeComObject<plat::CClassFactory<CTestObject>>();
        DWORD cookie = 0;
        ASSERT_EQ(S_OK, server.RegisterClassObject(CLSID_TestObject, factory.Get(), CLSCTX_LOCAL_SERVER,
                                                   REGCLS_MULTIPLEUSE, &cookie));
        plat::testing::LinkedTestProcess user(60001, "PeerLinesChild.DISABLED_RefusedConnections",
                                              "KESTROVA_PEER_LINES_CHILD=1");
        ASSERT_TRUE(user.Started());
        ASSERT_EQ('r', user.Read());
        EXPECT_EQ(5u, log.Count({"Refused a connection of uid 60001"})) << log.All();
        ASSERT_TRUE(log.Await({"The connection with the client (uid 60001", "closed"}, plat::testing::kHangGuard))
            << log.All();
        EXPECT_EQ(2u, limiter->Windows()) << "the refusals' and the closed one's, counted in the process's limiter";

        clock.AdvanceSeconds(59);
        EXPECT_EQ(0u, log.Count({"Left out"})) << log.All();
        clock.AdvanceSeconds(1);
        EXPECT_TRUE(log.Await({"Left out 7 more lines about uid 60001 in the last minute (refusals)"},
                              plat::testing::kHangGuard))
            << log.All();
        EXPECT_EQ(0u, limiter->Windows());
        server.RevokeClassObject(cookie);
    }
    plat::SetPeerLineLimiter(nullptr);
}

} // namespace
