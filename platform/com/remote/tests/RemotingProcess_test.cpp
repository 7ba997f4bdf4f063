// A server or a client in another process, started with posix_spawn.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

#include "platform/base/OtherProcessTest.h"
#include "platform/com/Apartment.h"
#include "platform/com/remote/CallContext.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/com/remote/testsupport/TestObjects.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

using namespace plat::remote;
using namespace plat::remote::testing;
using namespace std::chrono_literals;

constexpr const char* kChildSetting = "KESTROVA_REMOTING_CHILD=1";

bool InChild()
{
    return std::getenv("KESTROVA_REMOTING_CHILD") != nullptr;
}

char ReadByte(int fd)
{
    char c = 0;
    return ::read(fd, &c, 1) == 1 ? c : 0;
}

// The other process: descriptor 3 is its end of a socket pair with the test.
TEST(RemoteChild, DISABLED_Serve)
{
    if (!InChild()) GTEST_SKIP();
    RegisterTestInterfaces();
    CRemotingRuntime runtime;
    runtime.MakeDefault();
    ServerState().waitNoticeFd = 3;
    auto factory = MakeComObject<plat::CClassFactory<CTestObject>>();
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, plat::CoRegisterClassObject(CLSID_TestObject, factory.Get(), CLSCTX_LOCAL_SERVER,
                                                REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie));
    ASSERT_EQ(S_OK, plat::CoResumeClassObjects());
    ASSERT_EQ(1, ::write(3, "r", 1));
    while (ReadByte(3) != 0) {
    } // until the test closes its end
    ServerState().waitNoticeFd = -1;
    EXPECT_EQ(S_OK, plat::CoRevokeClassObject(cookie));
}

TEST(RemoteChild, DISABLED_HoldObjects)
{
    if (!InChild()) GTEST_SKIP();
    RegisterTestInterfaces();
    CRemotingRuntime runtime;
    CComPtr<ITestObject> object;
    ASSERT_EQ(S_OK, runtime.CreateInstance(CLSID_TestObject, ITestObject::kIID, object.ReceiveVoid()));
    CComPtr<ITestObject> first, second;
    ASSERT_EQ(S_OK, object->GetChild(first.Receive()));
    ASSERT_EQ(S_OK, object->GetChild(second.Receive()));
    ASSERT_EQ(1, ::write(3, "r", 1));
    while (ReadByte(3) != 0) {
    } // killed before
}

// As another user (uid 65534): the server sees this process's uid and pid, and
// no administrator.
TEST(RemoteChild, DISABLED_CallAsAnotherUser)
{
    if (!InChild()) GTEST_SKIP();
    RegisterTestInterfaces();
    CRemotingRuntime runtime;
    CComPtr<ITestObject> object;
    ASSERT_EQ(S_OK, runtime.CreateInstance(CLSID_TestObject, ITestObject::kIID, object.ReceiveVoid()));
    DWORD uid = 0, gid = 0;
    LONG pid = 0;
    BOOL admin = 1;
    ASSERT_EQ(S_OK, object->Caller(&uid, &gid, &pid, &admin));
    EXPECT_EQ(65534u, uid);
    EXPECT_EQ(65534u, gid);
    EXPECT_EQ(::getpid(), pid);
    EXPECT_FALSE(admin);
    LONG sum = 0;
    EXPECT_EQ(S_OK, object->Add(20, 22, &sum));
    EXPECT_EQ(42, sum);
}

class RemotingProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterTestInterfaces();
        RegisterTestClasses();
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_pair));
    }
    void TearDown() override
    {
        if (m_pair[0] >= 0) ::close(m_pair[0]);
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            plat::testing::WaitForTestProcess(m_child);
        }
    }

    // Starts the helper and waits for its 'r'.
    void Start(const char* test)
    {
        m_child = plat::testing::StartTestInOtherProcess(test, kChildSetting, m_pair[1]);
        ::close(m_pair[1]);
        ASSERT_GT(m_child, 0);
        ASSERT_EQ('r', ReadByte(m_pair[0]));
    }

    plat::testing::TempStateRoot m_root;
    int m_pair[2] = {-1, -1};
    pid_t m_child = -1;
};

TEST_F(RemotingProcessTest, CoCreateInstanceActivatesInTheServerProcessWhichSeesTheCaller)
{
    Start("RemoteChild.DISABLED_Serve");
    CRemotingRuntime client;
    client.MakeDefault();
    ASSERT_TRUE(SUCCEEDED(plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    CComPtr<ITestObject> object;
    EXPECT_EQ(REGDB_E_CLASSNOTREG, plat::CoCreateInstance(CLSID_TestObject, CLSCTX_INPROC_SERVER, object));
    ASSERT_EQ(S_OK, plat::CoCreateInstance(CLSID_TestObject, CLSCTX_LOCAL_SERVER, object));
    DWORD uid = 99, gid = 99;
    LONG pid = 0;
    BOOL admin = 0;
    EXPECT_EQ(S_OK, object->Caller(&uid, &gid, &pid, &admin));
    EXPECT_EQ(::geteuid(), uid);
    EXPECT_EQ(::getpid(), pid);
    EXPECT_TRUE(admin);
    object.Reset();
    plat::CoUninitialize();
    ::close(m_pair[0]);
    m_pair[0] = -1;
    EXPECT_EQ(0, plat::testing::WaitForTestProcess(m_child));
    m_child = -1;
}

TEST_F(RemotingProcessTest, AServerKilledDuringALongCallDisconnectsIt)
{
    Start("RemoteChild.DISABLED_Serve");
    plat::ManualClock clock; // never moves: only the disconnect can end the call
    CRemotingRuntime client(&clock);
    CComPtr<ITestObject> object;
    ASSERT_EQ(S_OK, client.CreateInstance(CLSID_TestObject, ITestObject::kIID, object.ReceiveVoid()));
    auto call = std::async(std::launch::async, [&] {
        plat::CCallDeadline deadline(120s);
        return object->Wait(60000);
    });
    ASSERT_EQ('w', ReadByte(m_pair[0]));
    ::kill(m_child, SIGKILL);
    EXPECT_EQ(RPC_E_DISCONNECTED, call.get());
    LONG sum = 0;
    EXPECT_EQ(RPC_E_DISCONNECTED, object->Add(1, 2, &sum));
}

TEST_F(RemotingProcessTest, AKilledClientsObjectsAreReleased)
{
    CRemotingRuntime server;
    auto factory = MakeComObject<plat::CClassFactory<CTestObject>>();
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, server.RegisterClassObject(CLSID_TestObject, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie));
    const auto destroyed = ServerState().destroyed.Value();
    Start("RemoteChild.DISABLED_HoldObjects");
    EXPECT_EQ(destroyed, ServerState().destroyed.Value());
    ::kill(m_child, SIGKILL);
    plat::testing::WaitForTestProcess(m_child);
    m_child = -1;
    EXPECT_TRUE(ServerState().destroyed.AwaitAtLeast(destroyed + 3, 10s));
    EXPECT_TRUE(server.AwaitNoConnections(10s));
}

} // namespace

namespace {

TEST_F(RemotingProcessTest, AClientOfAnotherUserIsSeenAsItselfAndNoAdministrator)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    CRemotingRuntime server;
    auto factory = MakeComObject<plat::CClassFactory<CTestObject>>();
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, server.RegisterClassObject(CLSID_TestObject, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie));
    EXPECT_EQ(0, plat::testing::RunAsUid(65534, "RemoteChild.DISABLED_CallAsAnotherUser", kChildSetting));
}

} // namespace
