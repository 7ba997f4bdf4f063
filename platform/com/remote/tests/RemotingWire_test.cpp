// A hostile peer: raw Cap'n Proto requests that the layer's own proxies never send.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <capnp/message.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include "platform/com/remote/RemoteCore.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/com/remote/testsupport/HeapInUse.h"
#include "platform/com/remote/testsupport/LogLines.h"
#include "platform/com/remote/testsupport/NeverReadingPeer.h"
#include "platform/com/remote/testsupport/RawFrames.h"
#include "platform/com/remote/testsupport/TestObjects.capnp.h"
#include "platform/com/remote/testsupport/TestObjects.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

using namespace plat::remote;
using namespace plat::remote::testing;
using namespace std::chrono_literals;

// A client of its own on this thread's kj loop, connected to the server runtime
// through a socket pair. It reads messages of any size, so it sends them too.
class RawClient {
public:
    explicit RawClient(CRemotingRuntime& server)
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
        server.ServeConnectedSocket(pair[0]);
        m_stream = m_io.lowLevelProvider->wrapSocketFd(pair[1], kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP |
                                                                    kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC);
        capnp::ReaderOptions options;
        options.traversalLimitInWords = 64u << 20;
        m_network = kj::heap<capnp::TwoPartyVatNetwork>(*m_stream, capnp::rpc::twoparty::Side::CLIENT, options);
        m_rpc = kj::heap(capnp::makeRpcClient(*m_network));
        capnp::MallocMessageBuilder message(8);
        auto vat = message.initRoot<capnp::rpc::twoparty::VatId>();
        vat.setSide(capnp::rpc::twoparty::Side::SERVER);
        activator = m_rpc->bootstrap(vat).castAs<wire::Activator>();
    }

    int32_t Activate(kj::ArrayPtr<const kj::byte> clsid, kj::ArrayPtr<const kj::byte> iid, testwire::TestObject::Client* out = nullptr)
    {
        auto request = activator.activateRequest();
        request.setClsid(clsid);
        request.setIid(iid);
        auto response = request.send().wait(Scope());
        if (out != nullptr && response.getHr() >= 0) *out = response.getRef().getCap().castAs<testwire::TestObject>();
        return response.getHr();
    }

    kj::WaitScope& Scope() { return m_io.waitScope; }

private:
    kj::AsyncIoContext m_io = kj::setupAsyncIo();
    kj::Own<kj::AsyncIoStream> m_stream;
    kj::Own<capnp::TwoPartyVatNetwork> m_network;
    kj::Own<capnp::RpcSystem<capnp::rpc::twoparty::VatId>> m_rpc;

public:
    wire::Activator::Client activator{nullptr};
};

class RemotingWireTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterTestInterfaces();
        RegisterTestClasses();
        auto factory = MakeComObject<plat::CClassFactory<CTestObject>>();
        ASSERT_EQ(S_OK, m_server.RegisterClassObject(CLSID_TestObject, factory.Get(), CLSCTX_LOCAL_SERVER,
                                                     REGCLS_MULTIPLEUSE, &m_cookie));
    }

    plat::testing::TempStateRoot m_root;
    CRemotingRuntime m_server;
    DWORD m_cookie = 0;
};

kj::Array<kj::byte> Cut(kj::Array<kj::byte> bytes, size_t size)
{
    auto out = kj::heapArray<kj::byte>(size);
    for (size_t i = 0; i < size; ++i) out[i] = i < bytes.size() ? bytes[i] : 0;
    return out;
}

TEST_F(RemotingWireTest, ActivationRefusesBadIdsAndUnservedClasses)
{
    RawClient client(m_server);
    const auto clsid = GuidBytes(CLSID_TestObject);
    const auto iid = GuidBytes(ITestObject::kIID);
    EXPECT_EQ(RPC_E_INVALID_DATA, client.Activate(Cut(GuidBytes(CLSID_TestObject), 15), iid));
    EXPECT_EQ(RPC_E_INVALID_DATA, client.Activate(clsid, Cut(GuidBytes(ITestObject::kIID), 17)));
    EXPECT_EQ(RPC_E_INVALID_DATA, client.Activate(clsid, GuidBytes(MakeGuid("11111111-2222-3333-4444-555555555555"))))
        << "an unknown interface";
    EXPECT_EQ(REGDB_E_CLASSNOTREG, client.Activate(GuidBytes(CLSID_Unserved), iid));
    EXPECT_EQ(S_OK, client.Activate(clsid, iid));
}

TEST_F(RemotingWireTest, BadTextsGuidsAndReferencesGiveInvalidData)
{
    RawClient client(m_server);
    testwire::TestObject::Client object{nullptr};
    ASSERT_EQ(S_OK, client.Activate(GuidBytes(CLSID_TestObject), GuidBytes(ITestObject::kIID), &object));

    struct TextCase {
        size_t bytes;
        int32_t hr;
    };
    for (const TextCase& c : {TextCase{3, RPC_E_INVALID_DATA}, TextCase{2u << 20, S_OK}, TextCase{(2u << 20) + 2, RPC_E_INVALID_DATA}}) {
        auto request = object.echoRequest();
        auto bytes = kj::heapArray<kj::byte>(c.bytes);
        std::fill(bytes.begin(), bytes.end(), 'a');
        request.setText(bytes);
        EXPECT_EQ(c.hr, request.send().wait(client.Scope()).getHr()) << c.bytes << " bytes";
    }
    for (size_t size : {15u, 17u}) {
        auto request = object.echoGuidRequest();
        request.setGuid(Cut(GuidBytes(CLSID_TestObject), size));
        EXPECT_EQ(RPC_E_INVALID_DATA, request.send().wait(client.Scope()).getHr()) << size << " bytes";
    }
    // A reference that names an interface nobody knows, or a short IID: refused
    // before any worker sees it.
    const long calls = ServerState().calls.load();
    for (int bad = 0; bad < 2; ++bad) {
        auto iid = bad == 0 ? GuidBytes(MakeGuid("11111111-2222-3333-4444-555555555555"))
                            : Cut(GuidBytes(ITestCallback::kIID), 15);
        auto request = object.nestRequest();
        auto ref = request.initCallback();
        ref.initIids(1).set(0, iid);
        ref.setCap(object);
        EXPECT_THROW(request.send().wait(client.Scope()), kj::Exception);
    }
    EXPECT_EQ(calls, ServerState().calls.load());
    auto request = object.addRequest();
    request.setA(1);
    request.setB(2);
    EXPECT_EQ(3, request.send().wait(client.Scope()).getSum()) << "the connection stays";
}

TEST_F(RemotingWireTest, AMessageOverEightMebibytesClosesTheConnection)
{
    RawClient client(m_server);
    testwire::TestObject::Client object{nullptr};
    ASSERT_EQ(S_OK, client.Activate(GuidBytes(CLSID_TestObject), GuidBytes(ITestObject::kIID), &object));
    auto request = object.blobRequest();
    request.initBytes((8u << 20) + 64);
    EXPECT_THROW(request.send().wait(client.Scope()), kj::Exception);
    EXPECT_TRUE(m_server.AwaitNoConnections(10s));
}

// The frames of a peer that activates the test object and then pipelines Echo
// calls of a kibibyte each on it, each finished at once (it wants no answer),
// without ever reading one.
std::string EchoFlood(std::uint64_t i)
{
    if (i == 0) return BootstrapFrame();
    if (i == 1) return ActivateFrame(1, CLSID_TestObject, ITestObject::kIID);
    const auto question = static_cast<std::uint32_t>(i);
    return PipelinedCallFrame(question, 1, capnp::typeId<testwire::TestObject>(), 1,
                              [](capnp::AnyPointer::Builder params) {
                                  auto echo = params.initAs<testwire::TestObject::EchoParams>();
                                  auto text = echo.initText(1024);
                                  std::fill(text.begin(), text.end(), 'a');
                              }) +
           FinishFrame(question);
}

// A peer that pipelines 100,000 calls and reads nothing: the server stops
// reading it once its unread answers reach the flow limit, its memory stays
// bounded meanwhile, another caller is served at once, and the peer is closed
// when it stays so past its time.
TEST(RemotingNeverReadingPeer, IsHeldWithinItsLimitWhileOthersAreServedAndClosedWhenItStaysHeld)
{
    plat::testing::TempStateRoot root;
    RegisterTestInterfaces();
    RegisterTestClasses();
    LogLines log;
    plat::ManualClock clock; // the server's: the held connection's time moves only here
    CRemotingRuntime server(&clock);
    auto factory = MakeComObject<plat::CClassFactory<CTestObject>>();
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, server.RegisterClassObject(CLSID_TestObject, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie));
    plat::ManualClock callerClock; // never moves: only an answer ends the caller's call
    CRemotingRuntime caller(&callerClock);
    CComPtr<ITestObject> object;
    ASSERT_EQ(S_OK, caller.CreateInstance(CLSID_TestObject, ITestObject::kIID, object.ReceiveVoid()));
    LONG sum = 0;
    ASSERT_EQ(S_OK, object->Add(1, 1, &sum));

    const std::size_t before = HeapInUse();
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    server.ServeConnectedSocket(pair[0]);
    constexpr std::uint64_t kCalls = 100000;
    {
        NeverReadingPeer peer(pair[1], kCalls + 2, EchoFlood);
        ASSERT_TRUE(log.Await({"Holding the calls of", "uid 0"}, 60s)) << log.All();
        EXPECT_LT(peer.Written(), kCalls) << "the server read everything";

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(S_OK, object->Add(2, 3, &sum)) << "another caller while the peer is held";
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        ::testing::Test::RecordProperty("other_caller_ms", static_cast<int>(took.count()));
        const std::size_t held = HeapInUse();
        EXPECT_LT(held, before + (64u << 20)) << "grew by " << (held - before) / 1024 << " KiB";
        ::testing::Test::RecordProperty("held_heap_kib", static_cast<int>((held - before) / 1024));

        // Held past its time: closed, and its answers go with it.
        clock.AdvanceSeconds(30);
        ASSERT_TRUE(log.Await({"Closed the connection with the client", "its replies stayed unread past 30 s"}, 30s))
            << log.All();
    }
    EXPECT_EQ(S_OK, object->Add(4, 5, &sum));
    EXPECT_EQ(9, sum);
}

// A peer on a socket pair with a server runtime, writing frames and reading
// what comes back as whole messages.
class RawPeer {
public:
    explicit RawPeer(CRemotingRuntime& server)
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
        server.ServeConnectedSocket(pair[0]);
        m_fd = pair[1];
    }
    ~RawPeer() { ::close(m_fd); }
    void Write(const std::string& bytes) { ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)); }
    // Reads messages until the Return of the question (true) or the end of the
    // connection (false); a real time-out only guards against a hang.
    bool AwaitReturn(std::uint32_t question)
    {
        kj::FdInputStream input(m_fd);
        for (;;) {
            pollfd readable{m_fd, POLLIN, 0};
            if (::poll(&readable, 1, 30000) != 1) return false;
            char probe;
            if (::recv(m_fd, &probe, 1, MSG_PEEK) <= 0) return false;
            capnp::InputStreamMessageReader reader(input);
            auto message = reader.getRoot<capnp::rpc::Message>();
            if (message.isReturn() && message.getReturn().getAnswerId() == question) return true;
        }
    }

private:
    int m_fd = -1;
};

// Each call the peer leaves unfinished keeps its answer: up to the limit the
// connection serves on, past it it is closed.
TEST(RemotingUnfinishedCalls, APeerLeavingMoreThanTheLimitUnfinishedIsClosed)
{
    plat::testing::TempStateRoot root;
    RegisterTestInterfaces();
    RegisterTestClasses();
    LogLines log;
    RemotingLimits limits;
    limits.unfinishedCalls = 16;
    CRemotingRuntime server(nullptr, limits);
    auto factory = MakeComObject<plat::CClassFactory<CTestObject>>();
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, server.RegisterClassObject(CLSID_TestObject, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie));
    auto add = [](capnp::AnyPointer::Builder params) {
        auto a = params.initAs<testwire::TestObject::AddParams>();
        a.setA(1);
        a.setB(2);
    };
    for (const std::uint32_t unfinished : {16u, 17u}) {
        SCOPED_TRACE(::testing::Message() << unfinished << " unfinished");
        RawPeer peer(server);
        peer.Write(BootstrapFrame());
        peer.Write(ActivateFrame(1, CLSID_TestObject, ITestObject::kIID));
        // The bootstrap and the activation count: calls from question 2 on.
        const std::uint32_t last = unfinished - 1;
        for (std::uint32_t question = 2; question <= last; ++question) {
            peer.Write(PipelinedCallFrame(question, 1, capnp::typeId<testwire::TestObject>(), 0, add));
        }
        if (unfinished <= limits.unfinishedCalls) {
            EXPECT_TRUE(peer.AwaitReturn(last)) << log.All();
        } else {
            EXPECT_FALSE(peer.AwaitReturn(last));
            EXPECT_EQ(1u, log.Count({"Closed the connection with the client", "it left 17 of its calls unfinished"}));
        }
    }
}

// Writes a session as a client sends it (bootstrap, activation, pipelined calls
// of every method) to $KESTROVA_RECORD_SESSION: the fuzz target's seed.
TEST(RemotingWireRecord, DISABLED_RecordSession)
{
    const char* path = std::getenv("KESTROVA_RECORD_SESSION");
    if (path == nullptr) GTEST_SKIP();
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    {
        auto io = kj::setupAsyncIo();
        auto stream = io.lowLevelProvider->wrapSocketFd(pair[1]);
        capnp::TwoPartyVatNetwork network(*stream, capnp::rpc::twoparty::Side::CLIENT);
        auto rpc = capnp::makeRpcClient(network);
        capnp::MallocMessageBuilder message(8);
        auto vat = message.initRoot<capnp::rpc::twoparty::VatId>();
        vat.setSide(capnp::rpc::twoparty::Side::SERVER);
        auto activator = rpc.bootstrap(vat).castAs<wire::Activator>();
        auto activate = activator.activateRequest();
        activate.setClsid(GuidBytes(CLSID_TestObject));
        activate.setIid(GuidBytes(ITestObject::kIID));
        auto answer = activate.send();
        auto object = answer.getRef().getCap().castAs<testwire::TestObject>();
        kj::Vector<kj::Promise<void>> sent;
        auto keep = [&](auto promise) { sent.add(promise.ignoreResult().catch_([](kj::Exception&&) {})); };
        auto add = object.addRequest();
        add.setA(1);
        add.setB(2);
        keep(add.send());
        auto echo = object.echoRequest();
        echo.setText(kj::StringPtr("h\0i\0").asBytes());
        keep(echo.send());
        auto guid = object.echoGuidRequest();
        guid.setGuid(GuidBytes(CLSID_TestObject));
        keep(guid.send());
        auto wait = object.waitRequest();
        wait.setMilliseconds(1);
        keep(wait.send());
        auto nest = object.nestRequest();
        nest.setDepth(1);
        nest.initCallback().initIids(1).set(0, GuidBytes(ITestCallback::kIID));
        keep(nest.send());
        keep(object.getChildRequest().send());
        auto isSelf = object.isSelfRequest();
        isSelf.initOther().setCap(object);
        keep(isSelf.send());
        keep(object.callerRequest().send());
        auto blob = object.blobRequest();
        blob.initBytes(100);
        keep(blob.send());
        io.waitScope.poll();
        stream->shutdownWrite();
        io.waitScope.poll();
        keep(kj::mv(answer));
    }
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pair[0], buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
    ::close(pair[0]);
    FILE* out = std::fopen(path, "wb");
    ASSERT_NE(nullptr, out);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
}

} // namespace
