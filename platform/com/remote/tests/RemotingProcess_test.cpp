// A server or a client in another process, started with posix_spawn.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/HangGuard.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/base/Text.h"
#include "platform/com/Apartment.h"
#include "platform/com/Guid.h"
#include "platform/com/remote/CallContext.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/com/remote/testsupport/LogLines.h"
#include "platform/com/remote/testsupport/NeverReadingPeer.h"
#include "platform/com/remote/testsupport/RawFrames.h"
#include "platform/com/remote/testsupport/TestObjects.capnp.h"
#include "platform/com/remote/testsupport/TestObjects.h"
#include "platform/com/remote/testsupport/UnixSockets.h"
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

// A socket connected to the test server's, or -1.
int ConnectToTestServer()
{
    return ConnectUnixSocket(TestServerSocketPath());
}

int SettingOf(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::atoi(value) : -1;
}

// Opens that many connections to the test server, each asking for its
// bootstrap, and waits (under the hang guard) for the server's word on each:
// how many it answered, the others it closed; -1 when one could not connect
// or heard nothing. The sockets stay open, for the caller to close.
int CountAnswered(int count, std::vector<int>& sockets)
{
    const std::string bootstrap = BootstrapFrame();
    std::vector<int> opened;
    for (int i = 0; i < count; ++i) {
        const int fd = ConnectToTestServer();
        if (fd < 0) return -1;
        opened.push_back(fd);
        sockets.push_back(fd);
        // One closed already takes nothing: what it answers tells.
        [[maybe_unused]] const ssize_t sent = ::send(fd, bootstrap.data(), bootstrap.size(), MSG_NOSIGNAL);
    }
    int answered = 0;
    for (int fd : opened) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(plat::testing::kHangGuard.count())) != 1) return -1;
        char probe;
        if (::recv(fd, &probe, 1, MSG_PEEK) > 0) ++answered;
    }
    return answered;
}

// Opens $KESTROVA_REMOTING_ANSWERED connections to the test server, says in a
// line how many it answered, and holds them until the test ends it.
TEST(RemoteChild, DISABLED_CountAnsweredConnections)
{
    const int count = SettingOf("KESTROVA_REMOTING_ANSWERED");
    if (count < 0) GTEST_SKIP();
    std::vector<int> sockets;
    const std::string line = std::to_string(CountAnswered(count, sockets)) + "\n";
    ASSERT_EQ(static_cast<ssize_t>(line.size()), ::write(3, line.data(), line.size()));
    while (ReadByte(3) != 0) {
    }
    for (int fd : sockets) ::close(fd);
}

// Opens $KESTROVA_REMOTING_CONNECTIONS connections to the test server and holds
// them (a peer that makes no call on any), until the test closes its end.
TEST(RemoteChild, DISABLED_HoldConnections)
{
    const int count = SettingOf("KESTROVA_REMOTING_CONNECTIONS");
    if (count < 0) GTEST_SKIP();
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
        const int fd = ConnectToTestServer();
        ASSERT_GE(fd, 0) << i;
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

// Makes $KESTROVA_REMOTING_CALLS calls of Wait at once on one connection, each
// waiting until the test ends it; says 'x' for each the server refused and 'o'
// for each other answer.
TEST(RemoteChild, DISABLED_Calls)
{
    const int count = SettingOf("KESTROVA_REMOTING_CALLS");
    if (count < 0) GTEST_SKIP();
    RegisterTestInterfaces();
    auto runtime = std::make_unique<CRemotingRuntime>();
    CComPtr<ITestObject> object;
    ASSERT_EQ(S_OK, runtime->CreateInstance(CLSID_TestObject, ITestObject::kIID, object.ReceiveVoid()));
    std::vector<std::thread> callers;
    for (int i = 0; i < count; ++i) {
        callers.emplace_back([object] {
            plat::CCallDeadline deadline(std::chrono::hours(1));
            const HRESULT hr = object->Wait(3600000);
            [[maybe_unused]] const ssize_t told = ::send(3, hr == RPC_E_SERVERCALL_RETRYLATER ? "x" : "o", 1, MSG_NOSIGNAL);
        });
    }
    while (ReadByte(3) != 0) {
    }
    runtime.reset(); // the waiting calls end with the connection
    for (auto& caller : callers) caller.join();
}

// The frames of a connection that activates the test object and pipelines
// Echo calls of 64 KiB on it, whose answers (64 KiB each) it never reads.
std::string EchoFrame(std::uint64_t i)
{
    if (i == 0) return BootstrapFrame();
    if (i == 1) return ActivateFrame(1, CLSID_TestObject, ITestObject::kIID);
    return PipelinedCallFrame(static_cast<std::uint32_t>(i), 1, capnp::typeId<testwire::TestObject>(), 1,
                              [](capnp::AnyPointer::Builder params) {
                                  auto text = params.initAs<testwire::TestObject::EchoParams>().initText(64u << 10);
                                  std::fill(text.begin(), text.end(), 'a');
                              });
}

// Two connections, each pipelining $KESTROVA_REMOTING_ECHOES Echo calls and
// reading none of the answers, until the test ends it.
TEST(RemoteChild, DISABLED_NeverReadOnTwoConnections)
{
    const int echoes = SettingOf("KESTROVA_REMOTING_ECHOES");
    if (echoes < 0) GTEST_SKIP();
    std::vector<std::unique_ptr<NeverReadingPeer>> peers;
    for (int i = 0; i < 2; ++i) {
        const int fd = ConnectToTestServer();
        ASSERT_GE(fd, 0);
        peers.push_back(std::make_unique<NeverReadingPeer>(fd, static_cast<std::uint64_t>(echoes) + 2, EchoFrame));
    }
    while (ReadByte(3) != 0) {
    }
}

// A Blob call of 1 MiB on the activated test object: a message that says 1 MiB and more.
std::string BlobCallFrame()
{
    return PipelinedCallFrame(2, 1, capnp::typeId<testwire::TestObject>(), 8, [](capnp::AnyPointer::Builder params) {
        params.initAs<testwire::TestObject::BlobParams>().initBytes(1u << 20);
    });
}

// The Blob call sent all but its last kibibyte: it stays partly received.
std::string PartialFrame(std::uint64_t i)
{
    if (i == 0) return BootstrapFrame();
    if (i == 1) return ActivateFrame(1, CLSID_TestObject, ITestObject::kIID);
    const std::string call = BlobCallFrame();
    return call.substr(0, call.size() - 1024);
}

// $KESTROVA_REMOTING_PARTIAL connections, each sending a call it never ends
// (PartialFrame); says 's' once started, then 'w' as each has written all it
// sends, until the test ends it.
TEST(RemoteChild, DISABLED_PartialMessages)
{
    const int count = SettingOf("KESTROVA_REMOTING_PARTIAL");
    if (count < 0) GTEST_SKIP();
    [[maybe_unused]] const ssize_t started = ::send(3, "s", 1, MSG_NOSIGNAL);
    std::vector<std::unique_ptr<NeverReadingPeer>> peers;
    for (int i = 0; i < count; ++i) {
        const int fd = ConnectToTestServer();
        ASSERT_GE(fd, 0);
        peers.push_back(std::make_unique<NeverReadingPeer>(fd, 3, PartialFrame, [] {
            [[maybe_unused]] const ssize_t told = ::send(3, "w", 1, MSG_NOSIGNAL);
        }));
    }
    while (ReadByte(3) != 0) {
    }
}

// Serves the test class with $KESTROVA_REMOTING_FILES descriptors at most; a
// second number there is the machine's user sessions, each of uid 65534.
TEST(RemoteChild, DISABLED_ServeWithFewDescriptors)
{
    const char* setting = std::getenv("KESTROVA_REMOTING_FILES");
    int files = -1;
    int sessions = 0;
    if (setting == nullptr || std::sscanf(setting, "%d %d", &files, &sessions) < 1 || files < 0) GTEST_SKIP();
    rlimit limit{static_cast<rlim_t>(files), static_cast<rlim_t>(files)};
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &limit));
    RegisterTestInterfaces();
    CRemotingRuntime runtime;
    if (sessions > 0) runtime.SetSessions(static_cast<std::size_t>(sessions), std::vector<uid_t>(sessions, 65534));
    auto factory = MakeComObject<plat::CClassFactory<CTestObject>>();
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, runtime.RegisterClassObject(CLSID_TestObject, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie));
    ASSERT_EQ(1, ::write(3, "r", 1));
    while (ReadByte(3) != 0) {
    }
}

// How long a test waits for what the server does at once on what a helper
// sent it, or on a time its clock passed (a few milliseconds of work): it
// guards against a hang only, and is short enough that a fault in the budgets
// fails its assertion in seconds, not at the test's time-out.
constexpr std::chrono::milliseconds kPrompt = 10s;

class Helper : public plat::testing::LinkedTestProcess {
public:
    using LinkedTestProcess::LinkedTestProcess;
    // Its next byte: 0 once it is gone, or when none came within the bound.
    char Read(std::chrono::milliseconds bound = plat::testing::kHangGuard) const
    {
        pollfd readable{Link(), POLLIN, 0};
        if (Link() < 0 || ::poll(&readable, 1, static_cast<int>(bound.count())) != 1) return 0;
        return LinkedTestProcess::Read();
    }
};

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
// root still gets in; its idle connections go after 30 s.
TEST_F(RemotingProcessTest, AUsersConnectionsStopAtItsShareAndIdleOnesAreClosed)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    LogLines log;
    ClockedServer server;
    StartAs(65534, "RemoteChild.DISABLED_HoldConnections", "KESTROVA_REMOTING_CONNECTIONS=1200");
    ASSERT_EQ('r', ReadByte(m_pair[0]));
    ASSERT_TRUE(log.Await({"Refused a connection of uid 65534", "its uid has 32 connections open"}, 30s)) << log.All();

    // Root: connected after every one of them, so counted after all of them.
    CRemotingRuntime root;
    CComPtr<ITestObject> object;
    ASSERT_EQ(S_OK, root.CreateInstance(CLSID_TestObject, ITestObject::kIID, object.ReceiveVoid()));
    EXPECT_EQ(32u + 1u, server.runtime.ConnectionCount()) << "that uid's share and root's";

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

// The ordinary users' calls in progress stop at their total as each uid's stop
// at its share: with 2 a uid and 3 together, one uid's third call is refused,
// and its two blocked calls leave another uid exactly one.
TEST_F(RemotingProcessTest, UsersTogetherStopAtTheirTotalOfCallsAsEachUidAtItsShare)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    LogLines log;
    RemotingLimits limits;
    limits.callsPerUid = 2;
    limits.ordinaryCalls = 3;
    ClockedServer server(limits);
    const auto started = ServerState().waitsStarted.Value();
    Helper first(60001, "RemoteChild.DISABLED_Calls", "KESTROVA_REMOTING_CALLS=3");
    ASSERT_TRUE(first.Started());
    ASSERT_EQ('x', first.Read());
    EXPECT_EQ(1u, log.Count({"Refused a call of the client (uid 60001", "2 calls of its uid are running"})) << log.All();
    ASSERT_TRUE(ServerState().waitsStarted.AwaitAtLeast(started + 2, plat::testing::kHangGuard));

    Helper second(60002, "RemoteChild.DISABLED_Calls", "KESTROVA_REMOTING_CALLS=2");
    ASSERT_TRUE(second.Started());
    ASSERT_EQ('x', second.Read());
    ASSERT_EQ(1u, log.Count({"Refused a call of the client (uid 60002", "3 calls of users are running"})) << log.All();
    EXPECT_TRUE(ServerState().waitsStarted.AwaitAtLeast(started + 3, plat::testing::kHangGuard));
}

// One uid's unread replies count over all its connections: two that read
// nothing, each under its connection's limit and together over the uid's,
// have their calls held.
TEST_F(RemotingProcessTest, AUsersUnreadRepliesCountOverAllItsConnections)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    LogLines log;
    RemotingLimits limits;
    limits.flowBytes = 4u << 20;
    limits.unreadBytesPerUid = 4u << 20;
    ClockedServer server(limits);
    // 40 answers of 64 KiB: under 3 MiB each, with what each costs besides.
    Helper peer(60001, "RemoteChild.DISABLED_NeverReadOnTwoConnections", "KESTROVA_REMOTING_ECHOES=40");
    ASSERT_TRUE(peer.Started());
    ASSERT_TRUE(log.Await({"Holding the calls of the client (uid 60001"}, plat::testing::kHangGuard)) << log.All();
    const std::string all = log.All();
    const std::size_t at = all.find("): ", all.find("Holding the calls of the client (uid 60001"));
    ASSERT_NE(std::string::npos, at) << all;
    unsigned long long own = 0, uid = 0;
    ASSERT_EQ(2, std::sscanf(all.c_str() + at, "): %llu bytes of its replies are unread, %llu of its uid's", &own, &uid)) << all;
    EXPECT_LT(own, limits.flowBytes) << all;
    EXPECT_GT(uid, limits.unreadBytesPerUid) << all;
}

// The shares grow with the machine's sessions: a uid's with each of its own
// sessions, the users' total with all of them; a uid without a session keeps
// the base. Root finds room past the users, and past the whole too (its
// reserve is what the users cannot take).
TEST_F(RemotingProcessTest, TheSharesGrowWithTheMachinesSessions)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    LogLines log;
    RemotingLimits limits;
    limits.connections = 5;
    limits.connectionsPerUid = 2;
    limits.ordinaryConnections = 3;
    limits.perSession.connections = 1;
    ClockedServer server(limits);
    // Three sessions, two of them uid 60001's: its share 4, the users' 6, the
    // whole 8 (a reserve of 2).
    server.runtime.SetSessions(3, {60001, 60001});
    CRemotingRuntime root; // its connection comes after the sessions on the loop
    CComPtr<ITestObject> object;
    ASSERT_EQ(S_OK, root.CreateInstance(CLSID_TestObject, ITestObject::kIID, object.ReceiveVoid()));

    struct Case {
        uid_t uid;
        const char* connections;
        const char* refusal;
    };
    std::vector<std::unique_ptr<Helper>> helpers;
    for (const Case& c : {Case{60001, "KESTROVA_REMOTING_CONNECTIONS=5", "its uid has 4 connections open"},
                          Case{60002, "KESTROVA_REMOTING_CONNECTIONS=3", "its uid has 2 connections open"},
                          Case{60003, "KESTROVA_REMOTING_CONNECTIONS=1", "6 connections of users are open"}}) {
        SCOPED_TRACE(c.uid);
        helpers.push_back(std::make_unique<Helper>(c.uid, "RemoteChild.DISABLED_HoldConnections", c.connections));
        ASSERT_EQ('r', helpers.back()->Read());
        const std::string refused = "Refused a connection of uid " + std::to_string(c.uid);
        ASSERT_TRUE(log.Await({refused, c.refusal}, plat::testing::kHangGuard)) << log.All();
        EXPECT_EQ(1u, log.Count({refused})) << log.All();
    }
    EXPECT_EQ(1u + 4u + 2u, server.runtime.ConnectionCount());
    // Root's next two (one connection each): the reserve, and past the whole.
    std::vector<std::unique_ptr<CRemotingRuntime>> more;
    for (int i = 0; i < 2; ++i) {
        more.push_back(std::make_unique<CRemotingRuntime>());
        CComPtr<ITestObject> another;
        EXPECT_EQ(S_OK, more.back()->CreateInstance(CLSID_TestObject, ITestObject::kIID, another.ReceiveVoid())) << i;
    }
    EXPECT_EQ(0u, log.Count({"Refused a connection of uid 0"})) << log.All();
}

// The workers grow with the sessions as the users' calls do: with two
// sessions of two users over a base of two workers, the users' five calls in
// progress each run at once, and root's call is answered on the worker the
// users' total leaves.
TEST_F(RemotingProcessTest, TheWorkersGrowWithTheSessionsSoEachAdmittedCallRunsAndRootIsAnswered)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    LogLines log;
    RemotingLimits limits;
    limits.workers = 2;
    limits.callsPerUid = 1;
    limits.ordinaryCalls = 1;
    limits.perSession.calls = 2;
    ClockedServer server(limits);
    // Each uid's share 3, the users' 5, the workers 6.
    server.runtime.SetSessions(2, {60001, 60002});
    const auto started = ServerState().waitsStarted.Value();
    Helper first(60001, "RemoteChild.DISABLED_Calls", "KESTROVA_REMOTING_CALLS=3");
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(ServerState().waitsStarted.AwaitAtLeast(started + 3, kPrompt)) << "an admitted call waits for a worker";
    Helper second(60002, "RemoteChild.DISABLED_Calls", "KESTROVA_REMOTING_CALLS=3");
    ASSERT_TRUE(second.Started());
    ASSERT_EQ('x', second.Read());
    EXPECT_EQ(1u, log.Count({"Refused a call of the client (uid 60002", "5 calls of users are running"})) << log.All();
    ASSERT_TRUE(ServerState().waitsStarted.AwaitAtLeast(started + 5, kPrompt)) << "an admitted call waits for a worker";

    plat::CCallDeadline deadline(kPrompt);
    CRemotingRuntime root;
    CComPtr<ITestObject> object;
    ASSERT_EQ(S_OK, root.CreateInstance(CLSID_TestObject, ITestObject::kIID, object.ReceiveVoid()));
    LONG sum = 0;
    EXPECT_EQ(S_OK, object->Add(40, 2, &sum));
    EXPECT_EQ(42, sum);
}

// The served connections stay within what the server's descriptors leave room
// for (a quarter of them, at least 64, kept for the rest): each past it is
// closed at once, none left waiting to be accepted.
TEST_F(RemotingProcessTest, ConnectionsStayWithinTheServersDescriptors)
{
    m_child = plat::testing::StartTestInOtherProcess("RemoteChild.DISABLED_ServeWithFewDescriptors",
                                                     "KESTROVA_REMOTING_FILES=160", m_pair[1]);
    ::close(m_pair[1]);
    m_pair[1] = -1;
    ASSERT_GT(m_child, 0);
    ASSERT_EQ('r', ReadByte(m_pair[0]));
    std::vector<int> sockets;
    EXPECT_EQ(160 - 64, CountAnswered(200, sockets));
    for (int fd : sockets) ::close(fd);
}

// Where the descriptors bound the whole, the users' total is that room less
// the privileged peers' reserve, however far the sessions grow the users'
// shares: with ten sessions of one user and 160 descriptors (room for 96), that
// user's share is 132 and the users' total 96 - 64; with the users holding
// all of it, root finds the whole of its reserve.
TEST_F(RemotingProcessTest, TheUsersLeaveRootItsReserveWhereTheDescriptorsBoundTheWhole)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    Helper server(0, "RemoteChild.DISABLED_ServeWithFewDescriptors", "KESTROVA_REMOTING_FILES=160 10");
    ASSERT_TRUE(server.Started());
    ASSERT_EQ('r', server.Read());
    Helper user(65534, "RemoteChild.DISABLED_CountAnsweredConnections", "KESTROVA_REMOTING_ANSWERED=40");
    ASSERT_TRUE(user.Started());
    EXPECT_EQ("32", user.ReadLine()) << "of the user's 40";
    std::vector<int> sockets;
    EXPECT_EQ(64, CountAnswered(70, sockets)) << "of root's 70";
    for (int fd : sockets) ::close(fd);
}

// A user's messages are read while its own and the users' budgets have room
// for them (here two messages a uid and three in all): one past either waits,
// unread, and is let in once another goes. A message that does not come
// whole in 30 s (from when it was let in) loses its connection. Once a helper
// has started, each wait is for what the server does at once (kPrompt).
TEST_F(RemotingProcessTest, UsersMessagesAreReadWithinTheirBudgetsAndMustComeWholeInTime)
{
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    LogLines log;
    const std::size_t size = DeclaredBytes(BlobCallFrame());
    RemotingLimits limits;
    limits.receivingBytesPerUid = 2 * size;
    limits.ordinaryReceivingBytes = 3 * size;
    ClockedServer server(limits);
    const std::string sized = "Holding a message of " + std::to_string(size) + " bytes from the client (uid ";

    // Two of the first uid's three messages are read; the third waits for its uid.
    Helper first(60001, "RemoteChild.DISABLED_PartialMessages", "KESTROVA_REMOTING_PARTIAL=3");
    ASSERT_TRUE(first.Started());
    ASSERT_EQ('s', first.Read());
    ASSERT_EQ('w', first.Read(kPrompt));
    ASSERT_EQ('w', first.Read(kPrompt));
    const std::vector<std::string> ownHeld{sized + "60001", std::to_string(2 * size) + " bytes of its uid's messages"};
    ASSERT_TRUE(log.Await(ownHeld, kPrompt)) << log.All();
    EXPECT_EQ(1u, log.CountAt(RemotingLogLevel::Warning, ownHeld)) << log.All();
    // The second uid's first message fills the users' budget; its next waits for it.
    Helper second(60002, "RemoteChild.DISABLED_PartialMessages", "KESTROVA_REMOTING_PARTIAL=2");
    ASSERT_TRUE(second.Started());
    ASSERT_EQ('s', second.Read());
    ASSERT_EQ('w', second.Read(kPrompt));
    const std::vector<std::string> usersHeld{sized + "60002", std::to_string(size) + " bytes of its uid's messages and " +
                                                                  std::to_string(3 * size) + " of users'"};
    ASSERT_TRUE(log.Await(usersHeld, kPrompt)) << log.All();
    EXPECT_EQ(1u, log.CountAt(RemotingLogLevel::Info, usersHeld)) << log.All() << "(held for the others, no warning)";

    // Their time passed: the three read in part lose their connections, and
    // the two waiting are let in (they are read to their end, and their time starts).
    const std::vector<std::string> late{"Closed the connection with the client (uid 600", "its message did not come whole within 30 s"};
    server.clock.AdvanceSeconds(30);
    ASSERT_TRUE(log.Await(late, kPrompt, 3)) << log.All();
    EXPECT_EQ('w', first.Read(kPrompt));
    EXPECT_EQ('w', second.Read(kPrompt));
    server.clock.AdvanceSeconds(30);
    ASSERT_TRUE(log.Await(late, kPrompt, 5)) << log.All();
    EXPECT_EQ(3u, log.Count({"Closed the connection with the client (uid 60001", "did not come whole"})) << log.All();
    EXPECT_EQ(2u, log.Count({"Closed the connection with the client (uid 60002", "did not come whole"})) << log.All();
}

} // namespace
