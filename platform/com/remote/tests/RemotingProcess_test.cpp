// A server or a client in another process, started with posix_spawn.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "platform/base/OtherProcessTest.h"
#include "platform/base/Text.h"
#include "platform/com/Apartment.h"
#include "platform/com/Guid.h"
#include "platform/com/remote/CallContext.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/com/remote/testsupport/LogLines.h"
#include "platform/com/remote/testsupport/TestObjects.h"
#include "platform/stateroot/StateRoot.h"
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

// Opens $KESTROVA_REMOTING_CONNECTIONS connections to the test server and holds
// them (a peer that makes no call on any), until the test closes its end.
TEST(RemoteChild, DISABLED_HoldConnections)
{
    const char* count = std::getenv("KESTROVA_REMOTING_CONNECTIONS");
    if (count == nullptr) GTEST_SKIP();
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = plat::StatePath("com/" + plat::Utf16ToUtf8(plat::GuidToString(APPID_TestServer)));
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    std::vector<int> held;
    for (int i = 0; i < std::atoi(count); ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address)) << i;
        held.push_back(fd);
    }
    ASSERT_EQ(1, ::write(3, "r", 1));
    while (ReadByte(3) != 0) {
    }
    for (int fd : held) ::close(fd);
}

// Makes its calls of Wait (each until cancelled) over two connections once told
// to; says 'r' once those the server refused have come back.
TEST(RemoteChild, DISABLED_BlockTheWorkers)
{
    if (!InChild()) GTEST_SKIP();
    RegisterTestInterfaces();
    ASSERT_EQ('g', ReadByte(3));
    constexpr int kPerConnection = 16;
    std::vector<std::unique_ptr<CRemotingRuntime>> runtimes;
    std::vector<CComPtr<ITestObject>> objects;
    for (int i = 0; i < 2; ++i) {
        runtimes.push_back(std::make_unique<CRemotingRuntime>());
        CComPtr<ITestObject> object;
        ASSERT_EQ(S_OK, runtimes.back()->CreateInstance(CLSID_TestObject, ITestObject::kIID, object.ReceiveVoid()));
        objects.push_back(object);
    }
    std::mutex mutex;
    std::condition_variable returned;
    std::vector<HRESULT> answers;
    std::vector<std::thread> callers;
    for (auto& object : objects) {
        for (int i = 0; i < kPerConnection; ++i) {
            callers.emplace_back([&, object] {
                plat::CCallDeadline deadline(std::chrono::hours(1));
                const HRESULT hr = object->Wait(3600000);
                std::lock_guard lock(mutex);
                answers.push_back(hr);
                returned.notify_all();
            });
        }
    }
    {
        // The uid's share runs; the rest are refused at once.
        std::unique_lock lock(mutex);
        returned.wait(lock, [&] { return answers.size() == kPerConnection; });
        for (HRESULT hr : answers) EXPECT_EQ(RPC_E_SERVERCALL_RETRYLATER, hr);
    }
    ASSERT_EQ(1, ::write(3, "r", 1));
    while (ReadByte(3) != 0) {
    }
    runtimes.clear(); // the held calls end with their connections
    for (auto& caller : callers) caller.join();
}

// Activates the test object and calls it once told to.
TEST(RemoteChild, DISABLED_CallWhenTold)
{
    if (!InChild()) GTEST_SKIP();
    RegisterTestInterfaces();
    ASSERT_EQ('g', ReadByte(3));
    CRemotingRuntime runtime;
    CComPtr<ITestObject> object;
    ASSERT_EQ(S_OK, runtime.CreateInstance(CLSID_TestObject, ITestObject::kIID, object.ReceiveVoid()));
    LONG sum = 0;
    EXPECT_EQ(S_OK, object->Add(20, 22, &sum));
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

    // Starts the helper as the uid and waits for its 'r'.
    void StartAs(uid_t uid, const char* test, const std::string& setting = kChildSetting)
    {
        m_child = plat::testing::StartAsUid(uid, test, setting, m_pair[1]);
        ::close(m_pair[1]);
        m_pair[1] = -1;
        ASSERT_GT(m_child, 0);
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

// A server of the test class with a clock of the test's.
struct ClockedServer {
    explicit ClockedServer(RemotingLimits limits = {}) : runtime(&clock, limits)
    {
        auto factory = MakeComObject<plat::CClassFactory<CTestObject>>();
        EXPECT_EQ(S_OK, runtime.RegisterClassObject(CLSID_TestObject, factory.Get(), CLSCTX_LOCAL_SERVER,
                                                    REGCLS_MULTIPLEUSE, &cookie));
    }
    plat::ManualClock clock;
    CRemotingRuntime runtime;
    DWORD cookie = 0;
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

// Another user opens 1,200 connections and holds them: it gets its uid's
// share, the 33rd and every later one is refused and the refusal names it;
// root, and a peer of the same uid that the server trusts, still get in; its
// idle connections go after 30 s.
TEST_F(RemotingProcessTest, AUsersConnectionsStopAtItsShareAndIdleOnesAreClosed)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    LogLines log;
    ClockedServer server;
    std::atomic<pid_t> trusted{-1};
    server.runtime.SetPrivilegedPeers([&](uid_t, pid_t pid) { return pid == trusted.load(); });
    StartAs(65534, "RemoteChild.DISABLED_HoldConnections", "KESTROVA_REMOTING_CONNECTIONS=1200");
    ASSERT_EQ('r', ReadByte(m_pair[0]));
    ASSERT_TRUE(log.Await({"Refused a connection of uid 65534", "its uid has 32 connections open"}, 30s)) << log.All();

    // Root: connected after every one of them, so counted after all of them.
    CRemotingRuntime root;
    CComPtr<ITestObject> object;
    ASSERT_EQ(S_OK, root.CreateInstance(CLSID_TestObject, ITestObject::kIID, object.ReceiveVoid()));
    EXPECT_EQ(32u + 1u, server.runtime.ConnectionCount()) << "that uid's share and root's";

    // A peer of that uid the server trusts (its agent, in the service).
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    const pid_t agent = plat::testing::StartAsUid(65534, "RemoteChild.DISABLED_CallWhenTold", kChildSetting, pair[1]);
    ::close(pair[1]);
    ASSERT_GT(agent, 0);
    trusted = agent;
    ASSERT_EQ(1, ::write(pair[0], "g", 1));
    EXPECT_EQ(0, plat::testing::WaitForTestProcess(agent));
    ::close(pair[0]);

    // The held ones make no call and hold no object: closed once idle for 30 s
    // (a minute on, so that the lines about that uid are not left out).
    server.clock.AdvanceSeconds(60);
    ASSERT_TRUE(log.Await({"Closed the connection with the client (uid 65534", "no object and made no call for 30 s"}, 30s))
        << log.All();
    LONG sum = 0;
    EXPECT_EQ(S_OK, object->Add(1, 2, &sum)) << "root's connection holds an object and stays";
}

// The ordinary users together have their share too: another uid finds the
// rest of it, and nothing past it.
TEST_F(RemotingProcessTest, OrdinaryUsersTogetherStopAtTheirShare)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    LogLines log;
    RemotingLimits limits;
    limits.connectionsPerUid = 2;
    limits.ordinaryConnections = 3;
    ClockedServer server(limits);
    StartAs(60001, "RemoteChild.DISABLED_HoldConnections", "KESTROVA_REMOTING_CONNECTIONS=2");
    ASSERT_EQ('r', ReadByte(m_pair[0]));
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    const pid_t second = plat::testing::StartAsUid(60002, "RemoteChild.DISABLED_HoldConnections",
                                                   "KESTROVA_REMOTING_CONNECTIONS=2", pair[1]);
    ::close(pair[1]);
    ASSERT_GT(second, 0);
    EXPECT_EQ('r', ReadByte(pair[0]));
    ASSERT_TRUE(log.Await({"Refused a connection of uid 60002", "3 connections of users are open"}, 30s)) << log.All();
    EXPECT_EQ(0u, log.Count({"Refused a connection of uid 60001"}));
    CRemotingRuntime root;
    CComPtr<ITestObject> object;
    ASSERT_EQ(S_OK, root.CreateInstance(CLSID_TestObject, ITestObject::kIID, object.ReceiveVoid()));
    EXPECT_EQ(3u + 1u, server.runtime.ConnectionCount()) << "the users' share and root's";
    ::close(pair[0]);
    ::kill(second, SIGKILL);
    plat::testing::WaitForTestProcess(second);
}

// Another user's calls that block hold its uid's share of the workers, no
// more; root's call is answered meanwhile.
TEST_F(RemotingProcessTest, AUsersBlockedCallsStopAtItsShareAndRootIsAnswered)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    LogLines log;
    ClockedServer server;
    const auto started = ServerState().waitsStarted.Value();
    StartAs(65534, "RemoteChild.DISABLED_BlockTheWorkers");
    ASSERT_EQ(1, ::write(m_pair[0], "g", 1));
    ASSERT_EQ('r', ReadByte(m_pair[0]));
    ASSERT_TRUE(ServerState().waitsStarted.AwaitAtLeast(started + 16, 30s));
    EXPECT_GE(log.Count({"Refused a call of the client (uid 65534", "16 calls of its uid are running"}), 1u) << log.All();

    plat::ManualClock clock; // never moves: only the answer ends root's call
    CRemotingRuntime root(&clock);
    CComPtr<ITestObject> object;
    ASSERT_EQ(S_OK, root.CreateInstance(CLSID_TestObject, ITestObject::kIID, object.ReceiveVoid()));
    LONG sum = 0;
    EXPECT_EQ(S_OK, object->Add(40, 2, &sum));
    EXPECT_EQ(42, sum);
    EXPECT_EQ(started + 16, ServerState().waitsStarted.Value()) << "more of that uid's calls ran";
    ::close(m_pair[0]);
    m_pair[0] = -1;
    EXPECT_EQ(0, plat::testing::WaitForTestProcess(m_child));
    m_child = -1;
}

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
