#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/QuorlanException.h"
#include "common/testsupport/CaptureAppender.h"
#include "pelluvin/messages/CSMsgLib.h"
#include "pelluvin/tests/TransportFixture.h"
#include "platform/base/HangGuard.h"

namespace {

using namespace pelluvin;
using namespace pelluvin::testing;
using testsupport::ScopedLogCapture;

// A message whose body is its bytes; a body starting with 0xEE is malformed.
class CRawMsg : public CSMsg {
public:
    explicit CRawMsg(std::int32_t type, Bytes body = {}) : CSMsg(type), bytes(std::move(body)) {}
    void Serialize(std::int32_t& size, std::uint8_t* buffer) override
    {
        if (buffer != nullptr && size >= static_cast<std::int32_t>(bytes.size())) {
            std::copy(bytes.begin(), bytes.end(), buffer);
        }
        size = static_cast<std::int32_t>(bytes.size());
    }
    void Deserialize(std::int32_t length, const std::uint8_t* body) override
    {
        if (length > 0 && body[0] == 0xEE) throw CQuorlanException();
        bytes.assign(body, body + length);
    }
    Bytes bytes;
};

// Knows every type but 99.
class CRawFactory : public ICSMsgFactory {
public:
    std::unique_ptr<CSMsg> CreateMsg(std::int32_t type) override
    {
        return type == 99 ? nullptr : std::make_unique<CRawMsg>(type);
    }
};

struct Call {
    Call(std::string w, SOCKET s, std::int32_t t = 0, Bytes b = {}, bool up = false)
        : what(std::move(w)), sock(s), type(t), body(std::move(b)), timeUp(up)
    {
    }
    std::string what;
    SOCKET sock;
    std::int32_t type;
    Bytes body;
    bool timeUp;
    bool operator==(const Call&) const = default;
};

void PrintTo(const Call& call, std::ostream* os)
{
    *os << call.what << "(" << call.sock << ", " << call.type << ", " << call.body.size() << " bytes"
        << (call.timeUp ? ", time-up" : "") << ")";
}

// Records every call; a message of type 66 makes the handler raise.
class CRecordingListener : public ICSEvtListener {
public:
    void HandleConnect(SOCKET sock) override { Add({"connect", sock}); }
    void HandleDisconnect(SOCKET sock) override { Add({"disconnect", sock}); }
    void HandleMessage(SOCKET sock, CSMsg* msg) override
    {
        auto* raw = static_cast<CRawMsg*>(msg);
        Add({"message", sock, msg->GetType(), raw->bytes, msg->IsListenerTimeUp()});
        if (msg->GetType() == 66) throw std::runtime_error("handler failed");
    }
    void HandleDeserializeFailure(SOCKET sock, std::int32_t type) override { Add({"malformed", sock, type}); }
    void HandleUnexpectedError(SOCKET sock, CSMsg* msg) override { Add({"unexpected", sock, msg->GetType()}); }

    // The first `count` calls, waiting for them.
    std::vector<Call> Await(std::size_t count)
    {
        EXPECT_TRUE(m_count.AwaitAtLeast(count, plat::testing::kHangGuard));
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    void Add(Call call)
    {
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(std::move(call));
        }
        m_count.Increment();
    }
    std::mutex m_mutex;
    std::vector<Call> m_calls;
    plat::AwaitableCounter m_count;
};

std::size_t ThreadCount()
{
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// A joined thread may still be listed for a moment: the kernel lets its joiner
// go before it removes the thread's entry. Waits (bounded against a hang) for the count.
std::size_t SettledThreadCount(std::size_t expected)
{
    const auto deadline = std::chrono::steady_clock::now() + plat::testing::kHangGuard;
    std::size_t count = ThreadCount();
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = ThreadCount();
    }
    return count;
}

class CSMsgLibTest : public TransportTest {
protected:
    ~CSMsgLibTest() override
    {
        lib.Shutdown();
        CSSetUDPPort(0);
    }
    void StartLib()
    {
        SetTransportOptions(options);
        lib.Startup(&factory, &listener);
    }

    CSMsgLib& lib = CSMsgLib::GetInstance();
    CRawFactory factory;
    CRecordingListener listener;
    // Outlives the listener thread, which the destructor's shut-down joins.
    UDPLISTENDATA record;
};

TEST_F(CSMsgLibTest, PumpDispatchesAndCarriesOnAfterFailures)
{
    StartLib();
    Fd server = BoundSocket(SOCK_STREAM);
    const SOCKET sock = lib.Connect(u"127.0.0.1", LocalPort(server.Get()));
    Fd peer = AcceptPeer(server);
    ScopedLogCapture capture;

    Bytes stream;
    for (const Bytes& frame : {Frame(41, Body(3)), Frame(41, {0xEE, 1}), Frame(66, Body(1)), Frame(99, Body(2)),
                               Frame(5, {}), Frame(42, Body(2))}) {
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    SendAll(peer, stream);
    peer.Reset();
    // Unknown to the factory (99) and bodiless (5): freed without a call.
    const std::vector<Call> expected = {
        {"message", sock, 41, Body(3)},  {"malformed", sock, 41},         {"message", sock, 66, Body(1)},
        {"unexpected", sock, 66},        {"message", sock, 42, Body(2)},  {"disconnect", sock},
    };
    EXPECT_EQ(listener.Await(expected.size()), expected);
    EXPECT_TRUE(capture->Contains("Malformed message from client"));
    EXPECT_TRUE(capture->Contains("Uncaught error in handling message from client"));
}

TEST_F(CSMsgLibTest, SendMsgFramesTheBodyAndRefusesAnEmptyOne)
{
    StartLib();
    Fd server = BoundSocket(SOCK_STREAM);
    const SOCKET sock = lib.Connect(u"127.0.0.1", LocalPort(server.Get()));
    Fd peer = AcceptPeer(server);
    CRawMsg msg(41, Body(5));
    lib.SendMsg(sock, msg);
    EXPECT_EQ(ReceiveExactly(peer, 13), Frame(41, Body(5)));

    ScopedLogCapture capture("MsgLib.CSMsgLib");
    CRawMsg empty(41);
    try {
        lib.SendMsg(sock, empty);
        ADD_FAILURE() << "no exception";
    } catch (const CSException& e) {
        EXPECT_EQ(e.GetCode(), CS_EMPTY_MESSAGE);
        EXPECT_EQ(e.GetText(), u"[10] - Unknown result");
    }
    EXPECT_TRUE(capture->Contains("Message was empty, throwing exception"));
    EXPECT_THROW(lib.SendUDPMsg(5601, "127.0.0.1", empty), CSException);

    try {
        lib.SendMsg(INVALID_SOCKET - 7, msg);
        ADD_FAILURE() << "no exception";
    } catch (const CSException& e) {
        EXPECT_NE(e.GetCode(), CS_SUCCESS);
    }
    EXPECT_TRUE(capture->Contains("CSSend failed on socket"));
}

TEST_F(CSMsgLibTest, ConnectFailureRaisesWithTheSocketError)
{
    StartLib();
    Fd unused = BoundSocket(SOCK_STREAM, false);
    const std::uint16_t closedPort = LocalPort(unused.Get());
    unused.Reset();
    try {
        lib.Connect(u"127.0.0.1", closedPort);
        ADD_FAILURE() << "no exception";
    } catch (const CSException& e) {
        EXPECT_EQ(e.GetSocketError(), static_cast<std::int32_t>(WSAECONNREFUSED));
        EXPECT_NE(e.GetText().find(u", 10061] - "), std::u16string::npos);
    }
}

TEST_F(CSMsgLibTest, RepeatedStartupStillDeliversAndStopLeavesNoPumpThread)
{
    StartLib();
    // Counted once the library runs (the transport's own thread and one pump):
    // a sanitizer's runtime starts a helper thread of its own at the first
    // thread the process creates.
    const std::size_t running = ThreadCount();
    StartLib();
    Fd server = BoundSocket(SOCK_STREAM);
    const SOCKET sock = lib.Connect(u"127.0.0.1", LocalPort(server.Get()));
    Fd peer = AcceptPeer(server);
    SendAll(peer, Frame(41, Body(1)));
    EXPECT_EQ(listener.Await(1), (std::vector<Call>{{"message", sock, 41, Body(1)}}));
    // Still one pump.
    EXPECT_EQ(ThreadCount(), running);

    lib.StopEventPump();
    EXPECT_EQ(SettledThreadCount(running - 1), running - 1);
    lib.Shutdown();
    EXPECT_EQ(SettledThreadCount(running - 2), running - 2);
}

TEST_F(CSMsgLibTest, OnlyTheListenersOwnTimeUpIsMarked)
{
    Fd probe = BoundSocket(SOCK_DGRAM, false);
    const std::uint16_t port = LocalPort(probe.Get());
    probe.Reset();
    CSSetUDPPort(port);
    record.keepRunning = true;
    record.waitSeconds = 2;
    record.timeUpMsgType = 47;
    options.udpWaitStep = 1ms;
    // Time is up after the first wait; renewed after the second, so the listener
    // stays for the datagram.
    options.udpAfterWait = [&](std::uint64_t waits) {
        if (waits == 2) {
            record.waitSeconds = 600;
            record.state = UDP_LISTEN_RENEW;
        }
    };
    StartLib();
    ASSERT_EQ(CSStartUDPListenThread(&record), CS_SUCCESS);
    SOCKET udp = INVALID_SOCKET;
    CSGetClientListenSocket(&udp);

    const std::vector<Call> first = listener.Await(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], (Call{"message", udp, 47, {0}, true}));

    Fd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const Bytes datagram = Frame(47, {});
    const sockaddr_in address = Loopback(port);
    ASSERT_EQ(::sendto(sender.Get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                       sizeof address),
              8);
    const std::vector<Call> both = listener.Await(2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1], (Call{"message", udp, 47, {}, false}));
    record.state = UDP_LISTEN_DONE;
    lib.Shutdown();
}

// An idle pump waits for an event with no time limit: moving the clock an hour
// on wakes nothing, and one event costs one wake.
TEST_F(CSMsgLibTest, IdlePumpSleepsWithoutATimeLimit)
{
    const std::uint64_t waits = Hooks().eventWaits.Value();
    const std::uint64_t timed = Hooks().timedEventWaits.Value();
    StartLib();
    Fd server = BoundSocket(SOCK_STREAM);
    const SOCKET sock = lib.Connect(u"127.0.0.1", LocalPort(server.Get()));
    Fd peer = AcceptPeer(server);
    ASSERT_TRUE(Hooks().eventWaits.AwaitAtLeast(waits + 1, plat::testing::kHangGuard));

    clock.AdvanceSeconds(3600);
    SendAll(peer, Frame(41, Body(1)));
    EXPECT_EQ(listener.Await(1), (std::vector<Call>{{"message", sock, 41, Body(1)}}));
    ASSERT_TRUE(Hooks().eventWaits.AwaitAtLeast(waits + 2, plat::testing::kHangGuard));
    EXPECT_EQ(Hooks().eventWaits.Value(), waits + 2);
    EXPECT_EQ(Hooks().timedEventWaits.Value(), timed);
}

// With a closed connection lingering, the pump sleeps until the linger is over
// and closes the socket then, without an event to wake it.
TEST_F(CSMsgLibTest, PumpClosesALingeringSocketAtItsTime)
{
    const std::uint64_t timed = Hooks().timedEventWaits.Value();
    const std::uint64_t closed = Hooks().lingeringClosed.Value();
    StartLib();
    Fd server = BoundSocket(SOCK_STREAM);
    const SOCKET first = lib.Connect(u"127.0.0.1", LocalPort(server.Get()));
    Fd firstPeer = AcceptPeer(server);
    const SOCKET second = lib.Connect(u"127.0.0.1", LocalPort(server.Get()));
    Fd secondPeer = AcceptPeer(server);
    lib.Disconnect(first);
    EXPECT_EQ(listener.Await(1), (std::vector<Call>{{"disconnect", first}}));
    ASSERT_TRUE(Hooks().timedEventWaits.AwaitAtLeast(timed + 1, plat::testing::kHangGuard));

    // One second short: a poll made then leaves the socket open.
    clock.AdvanceSeconds(119);
    SendAll(secondPeer, Frame(41, Body(1)));
    EXPECT_EQ(listener.Await(2).back(), (Call{"message", second, 41, Body(1)}));
    EXPECT_EQ(Hooks().lingeringClosed.Value(), closed);

    clock.AdvanceSeconds(1);
    EXPECT_TRUE(Hooks().lingeringClosed.AwaitAtLeast(closed + 1, plat::testing::kHangGuard));
}

} // namespace
