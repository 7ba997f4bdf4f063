// Two runtimes of this process over a real socket under a fresh state root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <kj/io.h>
#include <filesystem>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>

#include "platform/base/Text.h"
#include "platform/com/Apartment.h"
#include "platform/com/Marshal.h"
#include "platform/com/remote/CallContext.h"
#include "platform/com/remote/RemoteGlue.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/com/remote/testsupport/LogLines.h"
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

// Reads messages on the raw connection until the Return of the question
// (true), or its end or a hang (false).
bool AwaitReturn(int fd, std::uint32_t question)
{
    kj::FdInputStream input(fd);
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(plat::testing::kHangGuard.count())) != 1) return false;
        char probe;
        if (::recv(fd, &probe, 1, MSG_PEEK) <= 0) return false;
        capnp::InputStreamMessageReader reader(input);
        auto message = reader.getRoot<capnp::rpc::Message>();
        if (message.isReturn() && message.getReturn().getAnswerId() == question) return true;
    }
}

class RemotingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterTestInterfaces();
        RegisterTestClasses();
        if (std::getenv("REMOTING_LOG")) {
            SetRemotingLogSink([](RemotingLogLevel, const std::string& text) { std::fprintf(stderr, "log: %s\n", text.c_str()); });
        }
    }

    // A server runtime serving the test class (resumed).
    std::unique_ptr<CRemotingRuntime> Serve(RemotingLimits limits = {})
    {
        auto server = std::make_unique<CRemotingRuntime>(nullptr, limits);
        auto factory = MakeComObject<plat::CClassFactory<CTestObject>>();
        EXPECT_EQ(S_OK, server->RegisterClassObject(CLSID_TestObject, factory.Get(), CLSCTX_LOCAL_SERVER,
                                                    REGCLS_MULTIPLEUSE, &m_cookie));
        return server;
    }

    static CComPtr<ITestObject> Activate(CRemotingRuntime& client, HRESULT expected = S_OK)
    {
        CComPtr<ITestObject> object;
        EXPECT_EQ(expected, client.CreateInstance(CLSID_TestObject, ITestObject::kIID, object.ReceiveVoid()));
        return object;
    }

    std::string SocketPath() const { return TestServerSocketPath(); }

    plat::testing::TempStateRoot m_root;
    DWORD m_cookie = 0;
};

// A callback that checks the target handed to it is the proxy the test holds.
class CIdentityCallback final : public CUnknownImpl<ITestCallback> {
public:
    explicit CIdentityCallback(IUnknown* expected) : m_expected(expected) {}
    HRESULT Invoke(ITestObject* target, LONG, LONG* levels) override
    {
        CComPtr<IUnknown> unknown;
        target->QueryInterface(IID_IUnknown, unknown.ReceiveVoid());
        *levels = unknown.Get() == m_expected ? 1 : 0;
        return S_OK;
    }

private:
    IUnknown* m_expected;
};

TEST_F(RemotingTest, ActivatesAndAnswersQueryInterfaceFromTheListWithIdentity)
{
    auto server = Serve();
    CRemotingRuntime client;
    CComPtr<ITestObject> object = Activate(client);
    ASSERT_TRUE(object);
    LONG sum = 0;
    EXPECT_EQ(S_OK, object->Add(2, 40, &sum));
    EXPECT_EQ(42, sum);

    const long calls = ServerState().calls.load();
    CComPtr<IUnknown> unknown1;
    CComPtr<IUnknown> unknown2;
    CComPtr<ITestObject> again;
    CComPtr<ITestCallback> none;
    EXPECT_EQ(S_OK, object->QueryInterface(IID_IUnknown, unknown1.ReceiveVoid()));
    EXPECT_EQ(S_OK, unknown1->QueryInterface(ITestObject::kIID, again.ReceiveVoid()));
    EXPECT_EQ(S_OK, again->QueryInterface(IID_IUnknown, unknown2.ReceiveVoid()));
    EXPECT_EQ(again.Get(), object.Get());
    EXPECT_EQ(unknown1.Get(), unknown2.Get());
    EXPECT_EQ(E_NOINTERFACE, object->QueryInterface(ITestCallback::kIID, none.ReceiveVoid()));
    EXPECT_EQ(calls, ServerState().calls.load()) << "QueryInterface made a call";

    // The same object coming back is the same proxy; at its server, the original.
    auto callback = MakeComObject<CIdentityCallback>(unknown1.Get());
    LONG levels = 0;
    EXPECT_EQ(S_OK, object->Nest(callback.Get(), 1, &levels));
    EXPECT_EQ(2, levels) << "the target handed back is not the client's proxy";
    BOOL same = 0;
    EXPECT_EQ(S_OK, object->IsSelf(object.Get(), &same));
    EXPECT_TRUE(same);
    CComPtr<ITestObject> child;
    ASSERT_EQ(S_OK, object->GetChild(child.Receive()));
    EXPECT_EQ(S_OK, object->IsSelf(child.Get(), &same));
    EXPECT_FALSE(same);
}

TEST_F(RemotingTest, TextsAndGuidsCrossExactly)
{
    auto server = Serve();
    CRemotingRuntime client;
    CComPtr<ITestObject> object = Activate(client);
    ASSERT_TRUE(object);
    for (const BSTR& text : {BSTR(), BSTR(u""), BSTR(u"Grüße \U0001F600")}) {
        BSTR out(u"x");
        EXPECT_EQ(S_OK, object->Echo(text, &out));
        EXPECT_EQ(text.IsNull(), out.IsNull());
        EXPECT_EQ(text.Str(), out.Str());
    }
    const GUID guid = MakeGuid("01234567-89AB-CDEF-0123-456789ABCDEF");
    GUID out{};
    EXPECT_EQ(S_OK, object->EchoGuid(guid, &out));
    EXPECT_EQ(guid, out);
}

TEST_F(RemotingTest, ThreeLevelsOfNestedCallbacksRunOnThePools)
{
    auto server = Serve();
    CRemotingRuntime client;
    CComPtr<ITestObject> object = Activate(client);
    ASSERT_TRUE(object);
    auto callback = MakeComObject<CTestCallback>();
    LONG levels = 0;
    EXPECT_EQ(S_OK, object->Nest(callback.Get(), 3, &levels));
    EXPECT_EQ(4, levels);
}

TEST_F(RemotingTest, TheLastReleaseFreesTheRemoteObject)
{
    auto server = Serve();
    CRemotingRuntime client;
    CComPtr<ITestObject> object = Activate(client);
    ASSERT_TRUE(object);
    CComPtr<ITestObject> child;
    ASSERT_EQ(S_OK, object->GetChild(child.Receive()));
    const auto destroyed = ServerState().destroyed.Value();
    CComPtr<IUnknown> other = child; // a second reference keeps it
    child.Reset();
    LONG sum = 0;
    EXPECT_EQ(S_OK, object->Add(1, 1, &sum)); // a round trip: no release was sent
    EXPECT_EQ(destroyed, ServerState().destroyed.Value());
    other.Reset();
    EXPECT_TRUE(ServerState().destroyed.AwaitAtLeast(destroyed + 1, 10s));
}

TEST_F(RemotingTest, AProxyPassedToAnotherThreadIsTheSameProxy)
{
    auto server = Serve();
    CRemotingRuntime client;
    CComPtr<ITestObject> object = Activate(client);
    ASSERT_TRUE(object);
    IStream* stream = nullptr;
    ASSERT_EQ(S_OK, plat::CoMarshalInterThreadInterfaceInStream(ITestObject::kIID, object.Get(), &stream));
    std::thread([&] {
        CComPtr<ITestObject> there;
        EXPECT_EQ(S_OK, plat::CoGetInterfaceAndReleaseStream(stream, ITestObject::kIID, there.ReceiveVoid()));
        EXPECT_EQ(there.Get(), object.Get());
        LONG sum = 0;
        EXPECT_EQ(S_OK, there->Add(3, 4, &sum));
        EXPECT_EQ(7, sum);
    }).join();
}

TEST_F(RemotingTest, TheDeadlineGivesTimeoutAndSetsTheCalleesStopToken)
{
    auto server = Serve();
    plat::ManualClock clock;
    CRemotingRuntime client(&clock);
    CComPtr<ITestObject> object = Activate(client);
    ASSERT_TRUE(object);
    const auto started = ServerState().waitsStarted.Value();
    const auto cancelled = ServerState().waitsCancelled.Value();
    auto call = std::async(std::launch::async, [&] {
        plat::CCallDeadline deadline(30s); // a call that waits for a user
        return object->Wait(600000);
    });
    ASSERT_TRUE(ServerState().waitsStarted.AwaitAtLeast(started + 1, 10s));
    ASSERT_TRUE(clock.AwaitWaitsStarted(1));
    clock.AdvanceSeconds(11); // past the default, within the scope's
    EXPECT_EQ(std::future_status::timeout, call.wait_for(0s));
    clock.AdvanceSeconds(20);
    EXPECT_EQ(RPC_E_TIMEOUT, call.get());
    EXPECT_TRUE(ServerState().waitsCancelled.AwaitAtLeast(cancelled + 1, 10s));
}

// A caller that stops waiting (its cancel, its deadline) just as its answer is
// being read on the loop: it either takes the whole answer or returns without
// it, and nothing writes what it reads once it has returned (the sanitizers
// see a late write into the text it moved from). Many rounds, for the moment
// to fall on each side of the caller's wake.
TEST_F(RemotingTest, ACallerThatStopsWaitingAsItsAnswerArrivesNeverGetsItLate)
{
    auto server = Serve();
    plat::ManualClock clock;
    CRemotingRuntime client(&clock);
    CComPtr<ITestObject> object = Activate(client);
    ASSERT_TRUE(object);
    CComPtr<IUnknown> identity;
    ASSERT_EQ(S_OK, object->QueryInterface(IID_IUnknown, identity.ReceiveVoid()));
    auto* proxy = dynamic_cast<CRemoteObject*>(identity.Get());
    ASSERT_NE(nullptr, proxy);
    const BSTR text(std::u16string(2048, u'q'));

    struct Case {
        const char* how;
        HRESULT gaveUp;
    };
    for (const Case& c : {Case{"cancelled", RPC_E_CALL_CANCELED}, Case{"past its deadline", RPC_E_TIMEOUT}}) {
        SCOPED_TRACE(c.how);
        for (int round = 0; round < 1500; ++round) {
            std::stop_source cancel;
            plat::CCallCancel scope(cancel.get_token());
            const bool byCancel = c.gaveUp == RPC_E_CALL_CANCELED;
            BSTR out;
            const HRESULT hr = glue::Call(
                *proxy, out,
                [text](CallSite& site) {
                    auto request = site.Cap<testwire::TestObject>().echoRequest();
                    request.setText(BstrBytes(text));
                    return request;
                },
                [&clock, cancel, byCancel](auto& response, BSTR& answer, ConnShared& conn, HRESULT) {
                    // The caller gives up as the answer is taken.
                    if (byCancel) {
                        cancel.request_stop();
                    } else {
                        clock.AdvanceSeconds(11);
                    }
                    glue::ReadText(conn, response.hasText(), response.getText(), answer, "text");
                });
            if (hr == S_OK) {
                ASSERT_EQ(text.Str(), out.Str()) << round;
            } else {
                ASSERT_EQ(c.gaveUp, hr) << std::hex << hr << " in round " << std::dec << round;
                ASSERT_TRUE(out.IsNull()) << "round " << round << ": the answer came after the caller had given up";
            }
        }
    }
}

TEST_F(RemotingTest, TheRuntimesEndFailsWaitingCallsAndJoinsItsThreads)
{
    auto server = Serve();
    auto client = std::make_unique<CRemotingRuntime>();
    CComPtr<ITestObject> object = Activate(*client);
    ASSERT_TRUE(object);
    const auto started = ServerState().waitsStarted.Value();
    const auto cancelled = ServerState().waitsCancelled.Value();
    auto call = std::async(std::launch::async, [&] { return object->Wait(600000); });
    ASSERT_TRUE(ServerState().waitsStarted.AwaitAtLeast(started + 1, 10s));
    client.reset();
    EXPECT_EQ(RPC_E_DISCONNECTED, call.get());
    EXPECT_TRUE(ServerState().waitsCancelled.AwaitAtLeast(cancelled + 1, 10s));
    LONG sum = 0;
    EXPECT_EQ(RPC_E_DISCONNECTED, object->Add(1, 2, &sum)) << "a proxy outliving its runtime";
    object.Reset();
    EXPECT_TRUE(server->AwaitNoConnections(10s));
}

TEST_F(RemotingTest, ADroppedServerTurnsProxiesDisconnectedAndTheNextActivationReconnects)
{
    auto server = Serve();
    CRemotingRuntime client;
    CComPtr<ITestObject> object = Activate(client);
    ASSERT_TRUE(object);
    server.reset();
    ASSERT_TRUE(client.AwaitNoConnections(10s));
    LONG sum = 0;
    EXPECT_EQ(RPC_E_DISCONNECTED, object->Add(1, 2, &sum));
    Activate(client, HRESULT_RPC_S_SERVER_UNAVAILABLE);
    server = Serve();
    CComPtr<ITestObject> again = Activate(client);
    ASSERT_TRUE(again);
    EXPECT_EQ(S_OK, again->Add(1, 2, &sum));
}

TEST_F(RemotingTest, ClassObjectsServeOnlyWhileResumedAndRegistered)
{
    CRemotingRuntime server;
    CRemotingRuntime client;
    auto factory = MakeComObject<plat::CClassFactory<CTestObject>>();
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, server.RegisterClassObject(CLSID_TestObject, factory.Get(), CLSCTX_LOCAL_SERVER,
                                               REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie));
    EXPECT_TRUE(plat::IsClassRegistered(CLSID_TestObject)) << "in-process activation";
    Activate(client, HRESULT_RPC_S_SERVER_UNAVAILABLE);
    ASSERT_EQ(S_OK, server.ResumeClassObjects());
    struct stat st {};
    ASSERT_EQ(0, ::stat(SocketPath().c_str(), &st));
    EXPECT_EQ(0666u, st.st_mode & 07777);
    ASSERT_EQ(0, ::stat(plat::StatePath("com").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    EXPECT_TRUE(Activate(client));
    CComPtr<ITestObject> unserved;
    EXPECT_EQ(REGDB_E_CLASSNOTREG, client.CreateInstance(CLSID_Unserved, ITestObject::kIID, unserved.ReceiveVoid()));
    ASSERT_EQ(S_OK, server.SuspendClassObjects());
    Activate(client, REGDB_E_CLASSNOTREG);
    ASSERT_EQ(S_OK, server.ResumeClassObjects());
    ASSERT_EQ(S_OK, server.RevokeClassObject(cookie));
    EXPECT_FALSE(plat::IsClassRegistered(CLSID_TestObject));
    EXPECT_NE(0, ::stat(SocketPath().c_str(), &st)) << "the socket stays after the revoke";
    EXPECT_EQ(CO_E_OBJNOTREG, server.RevokeClassObject(cookie));
}

TEST_F(RemotingTest, NothingListeningAndClassesWithoutAnAppId)
{
    CRemotingRuntime client;
    Activate(client, HRESULT_RPC_S_SERVER_UNAVAILABLE); // no com/ folder
    {
        auto server = Serve();
    }
    // A socket left behind with nobody on it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, SocketPath().c_str());
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ::close(fd);
    Activate(client, HRESULT_RPC_S_SERVER_UNAVAILABLE);
    CComPtr<IUnknown> object;
    EXPECT_EQ(REGDB_E_CLASSNOTREG, client.CreateInstance(MakeGuid("6F0E2B5F-3C4D-4E8A-9B17-2A5C8D1E4F60"), IID_IUnknown,
                                                         object.ReceiveVoid()));
}

TEST_F(RemotingTest, AnUntrustedFolderOrSocketIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    auto server = Serve();
    CRemotingRuntime client;
    const std::string folder = plat::StatePath("com");
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::function<void()> mend;
    };
    const std::vector<Case> cases = {
        {"a folder writable by others", [&] { ::chmod(folder.c_str(), 0777); }, [&] { ::chmod(folder.c_str(), 0755); }},
        {"a folder of another user", [&] { ::chown(folder.c_str(), 65534, 65534); }, [&] { ::chown(folder.c_str(), 0, 0); }},
        {"a socket of another user than the server",
         [&] { ::lchown(SocketPath().c_str(), 65534, 65534); },
         [&] { ::lchown(SocketPath().c_str(), 0, 0); }},
    };
    for (const Case& c : cases) {
        c.spoil();
        CComPtr<ITestObject> object;
        EXPECT_EQ(E_ACCESSDENIED, client.CreateInstance(CLSID_TestObject, ITestObject::kIID, object.ReceiveVoid())) << c.what;
        c.mend();
    }
    EXPECT_TRUE(Activate(client));
    // Not a socket at all.
    server.reset();
    std::filesystem::remove(SocketPath());
    std::filesystem::create_symlink("/tmp", SocketPath());
    Activate(client, E_ACCESSDENIED);
}

TEST_F(RemotingTest, CallContextNamesTheClient)
{
    auto server = Serve();
    CRemotingRuntime client;
    CComPtr<ITestObject> object = Activate(client);
    ASSERT_TRUE(object);
    DWORD uid = 99, gid = 99;
    LONG pid = 0;
    BOOL admin = 0;
    EXPECT_EQ(S_OK, object->Caller(&uid, &gid, &pid, &admin));
    EXPECT_EQ(::geteuid(), uid);
    EXPECT_EQ(::getegid(), gid);
    EXPECT_EQ(::getpid(), pid);
    EXPECT_TRUE(admin);
    plat::RemoteCallContext context;
    EXPECT_EQ(E_UNEXPECTED, plat::CoGetCallContext(&context)) << "outside a served call";
}

TEST_F(RemotingTest, SixteenCallsAtOnceAndTheSeventeenthIsRetryLater)
{
    auto server = Serve();
    auto client = std::make_unique<CRemotingRuntime>();
    CComPtr<ITestObject> object = Activate(*client);
    ASSERT_TRUE(object);
    const auto started = ServerState().waitsStarted.Value();
    std::vector<std::future<HRESULT>> calls;
    for (int i = 0; i < 15; ++i) calls.push_back(std::async(std::launch::async, [&] { return object->Wait(600000); }));
    ASSERT_TRUE(ServerState().waitsStarted.AwaitAtLeast(started + 15, 10s));
    LONG sum = 0;
    EXPECT_EQ(S_OK, object->Add(1, 1, &sum)) << "the sixteenth";
    calls.push_back(std::async(std::launch::async, [&] { return object->Wait(600000); }));
    ASSERT_TRUE(ServerState().waitsStarted.AwaitAtLeast(started + 16, 10s));
    EXPECT_EQ(RPC_E_SERVERCALL_RETRYLATER, object->Add(1, 1, &sum)) << "the seventeenth";
    client.reset();
    for (auto& call : calls) EXPECT_EQ(RPC_E_DISCONNECTED, call.get()) << std::hex << "other";
}

TEST_F(RemotingTest, AMessageOverEightMebibytesIsNotSent)
{
    auto server = Serve();
    CRemotingRuntime client;
    CComPtr<ITestObject> object = Activate(client);
    ASSERT_TRUE(object);
    DWORD size = 0;
    const std::vector<BYTE> under((8u << 20) - 4096, 0x5A);
    EXPECT_EQ(S_OK, object->Blob(under, &size));
    EXPECT_EQ(under.size(), size);
    const std::vector<BYTE> over((8u << 20) + 8, 0x5A);
    EXPECT_EQ(RPC_E_SERVERCALL_RETRYLATER, object->Blob(over, &size));
    EXPECT_EQ(S_OK, object->Blob(under, &size)) << "the connection stays";
}

// A message nested 32 deep is read; one deeper is bad data, and the connection
// stays. A chain of n links nests n + 4 deep in the call's message (the message,
// the call, its payload and its parameters come first).
TEST_F(RemotingTest, AMessageNestedPastThirtyTwoIsBadData)
{
    constexpr LONG kDeepest = 32 - 4;
    for (const int nesting : {32, 33}) {
        SCOPED_TRACE(::testing::Message() << "nesting limit " << nesting);
        RemotingLimits limits;
        limits.nesting = nesting;
        auto server = Serve(limits);
        CRemotingRuntime client;
        CComPtr<ITestObject> object = Activate(client);
        ASSERT_TRUE(object);
        LONG counted = 0;
        EXPECT_EQ(S_OK, object->Chain(kDeepest, &counted));
        EXPECT_EQ(kDeepest, counted);
        const HRESULT deeper = object->Chain(kDeepest + 1, &counted);
        if (nesting == 32) {
            EXPECT_EQ(RPC_E_INVALID_DATA, deeper) << std::hex << deeper;
        } else {
            EXPECT_EQ(S_OK, deeper) << "the runtime's own limit, not the library's";
        }
        EXPECT_EQ(S_OK, object->Chain(1, &counted)) << "the connection stays";
    }
}

// The server's end of a connection to the test server, among this process's
// descriptors (both runtimes live here): an accepted socket named as the server's.
// The only one: call it while a single connection is open.
int ServerEndOfTheConnection()
{
    const std::string appId = plat::Utf16ToUtf8(plat::GuidToString(APPID_TestServer));
    int found = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_un address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX) continue;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening != 0) continue;
        const std::string name(address.sun_path);
        if (name.size() >= appId.size() && name.compare(name.size() - appId.size(), appId.size(), appId) == 0) {
            EXPECT_EQ(-1, found) << "more than one connection to the server";
            found = fd;
        }
    }
    return found;
}

// Bytes the server has not read of what came on that end.
int Unread(int fd)
{
    int bytes = 0;
    return ::ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
}

// The server stops reading a connection whose calls in flight carry more than
// 4 MiB; the call that waits in the socket is read as soon as one of them
// returns. Up to the limit it reads on.
TEST_F(RemotingTest, CallsInFlightOverFourMebibytesHoldTheNextCallUntilOneReturns)
{
    auto server = Serve();
    plat::ManualClock clock; // never moves: only an answer ends a call
    CRemotingRuntime client(&clock);
    CComPtr<ITestObject> object = Activate(client);
    ASSERT_TRUE(object);
    const int serverEnd = ServerEndOfTheConnection();
    ASSERT_GE(serverEnd, 0);
    // Another connection: its round trip makes the server's loop take every
    // message it is willing to read.
    CRemotingRuntime probe;
    CComPtr<ITestObject> other = Activate(probe);
    ASSERT_TRUE(other);
    for (const bool over : {false, true}) {
        SCOPED_TRACE(over ? "just over 4 MiB in flight" : "just under 4 MiB in flight");
        // Two calls of about half the limit each, a little more or less than it together.
        const std::size_t each = over ? (2u << 20) + (64u << 10) : (2u << 20) - (64u << 10);
        ServerState().HoldBlobs(true);
        const auto held = ServerState().blobsHeld.Value();
        const auto waits = clock.WaitsStarted();
        std::vector<std::future<HRESULT>> blobs;
        for (int i = 0; i < 2; ++i) {
            blobs.push_back(std::async(std::launch::async, [&] {
                const std::vector<BYTE> bytes(each, 0x5A);
                DWORD size = 0;
                return object->Blob(bytes, &size);
            }));
        }
        ASSERT_TRUE(ServerState().blobsHeld.AwaitAtLeast(held + 2, 10s));
        ASSERT_TRUE(clock.AwaitWaitsStarted(waits + 2)); // both callers wait for their answers
        const long calls = ServerState().calls.load();
        auto add = std::async(std::launch::async, [&] {
            LONG sum = 0;
            return object->Add(1, 1, &sum);
        });
        if (!over) {
            EXPECT_EQ(S_OK, add.get());
        } else {
            // The call reaches the server's socket and stays there unread.
            pollfd readable{serverEnd, POLLIN, 0};
            ASSERT_EQ(1, ::poll(&readable, 1, 10000));
            LONG sum = 0;
            ASSERT_EQ(S_OK, other->Add(2, 2, &sum));
            EXPECT_GT(Unread(serverEnd), 0) << "read while over the limit";
            EXPECT_EQ(std::future_status::timeout, add.wait_for(0s));
            EXPECT_EQ(calls + 1, ServerState().calls.load()) << "only the probe's call ran";
            // One reply frees the room: the held call is read and answered.
            ServerState().ReleaseOneBlob();
            ASSERT_EQ(std::future_status::ready, add.wait_for(30s));
            EXPECT_EQ(S_OK, add.get());
        }
        ServerState().HoldBlobs(false);
        for (auto& blob : blobs) EXPECT_EQ(S_OK, blob.get());
    }
    LONG sum = 0;
    EXPECT_EQ(S_OK, object->Add(2, 2, &sum)) << "read again once the calls returned";
}

// Lines about one uid: five a minute, the rest counted and said once the minute
// is over (here activations with an interface nobody knows, each refused).
TEST_F(RemotingTest, LinesAboutAPeerAreFiveAMinuteAndTheRestCounted)
{
    LogLines log;
    plat::ManualClock clock;
    CRemotingRuntime server(&clock);
    auto factory = MakeComObject<plat::CClassFactory<CTestObject>>();
    ASSERT_EQ(S_OK, server.RegisterClassObject(CLSID_TestObject, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                               &m_cookie));
    const IID unknown = {0x0badf00d, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Each refused activation is answered on the loop, in order: the last
    // answer comes after every line. (A connection of its own each time: one
    // that holds nothing is closed once idle.)
    auto refuse = [&](std::uint32_t count) {
        const int fd = ConnectUnixSocket(SocketPath());
        ASSERT_GE(fd, 0);
        std::string frames = BootstrapFrame();
        for (std::uint32_t q = 1; q <= count; ++q) frames += ActivateFrame(q, CLSID_TestObject, unknown);
        ASSERT_EQ(static_cast<ssize_t>(frames.size()), ::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL));
        EXPECT_TRUE(AwaitReturn(fd, count));
        ::close(fd);
    };
    refuse(12);
    EXPECT_EQ(5u, log.Count({"Refused an activation", "uid 0"})) << log.All();
    EXPECT_EQ(0u, log.Count({"Left out"}));
    clock.AdvanceSeconds(60);
    refuse(1);
    EXPECT_EQ(1u, log.Count({"Left out 7 more lines about uid 0 in the last minute"})) << log.All();
    EXPECT_EQ(6u, log.Count({"Refused an activation", "uid 0"}));
}

// Root and the server's own user find room past the whole of the connections:
// what the users' total leaves of it is their reserve, never their limit.
TEST_F(RemotingTest, ThePrivilegedPeersFindRoomPastTheWhole)
{
    RemotingLimits limits;
    limits.connections = 2;
    limits.ordinaryConnections = 1;
    auto server = Serve(limits);
    CRemotingRuntime first, second, third;
    EXPECT_TRUE(Activate(first));
    EXPECT_TRUE(Activate(second));
    EXPECT_TRUE(Activate(third));
}

// A program that keeps its connection between its calls, as a status window
// does: its idle connection is closed with a line of information, no warning
// (it did nothing wrong), and its next call connects again.
TEST_F(RemotingTest, AnIdleConnectionOfAProgramThatKeepsItIsClosedWithoutAWarning)
{
    LogLines log;
    plat::ManualClock clock;
    CRemotingRuntime server(&clock);
    auto factory = MakeComObject<plat::CClassFactory<CTestObject>>();
    ASSERT_EQ(S_OK, server.RegisterClassObject(CLSID_TestObject, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                               &m_cookie));
    CRemotingRuntime client;
    const auto destroyed = ServerState().destroyed.Value();
    {
        CComPtr<ITestObject> object = Activate(client);
        LONG sum = 0;
        ASSERT_EQ(S_OK, object->Add(1, 2, &sum));
    }
    // The server has let the object go: from here the connection holds nothing.
    ASSERT_TRUE(ServerState().destroyed.AwaitAtLeast(destroyed + 1, 30s));
    clock.AdvanceSeconds(40);
    const std::vector<std::string> idle{"Closed the connection with the client (uid 0", "no object and made no call for 30 s"};
    ASSERT_TRUE(log.Await(idle, 30s)) << log.All();
    EXPECT_EQ(1u, log.CountAt(RemotingLogLevel::Info, idle)) << log.All();
    EXPECT_EQ(0u, log.CountAt(RemotingLogLevel::Warning, {"uid 0"})) << log.All();
    CComPtr<ITestObject> again = Activate(client);
    LONG sum = 0;
    EXPECT_EQ(S_OK, again->Add(2, 2, &sum));
}

} // namespace
