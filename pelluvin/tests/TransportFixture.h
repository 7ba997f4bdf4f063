#pragma once
// Helpers of the transport tests: a fixture that starts the library with short
// waits on a manual clock, plain-socket peers on 127.0.0.1 (ports chosen by the
// kernel), and taking events without sleeping (the wait is on the library's
// queue counter).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/ByteStream.h"
#include "common/QXLog.h"
#include "pelluvin/Pelluvin.h"
#include "pelluvin/TransportOptions.h"
#include "platform/base/Clock.h"
#include "platform/base/HangGuard.h"

namespace pelluvin::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline Bytes Frame(std::int32_t msgType, const Bytes& body)
{
    CByteWriter writer;
    writer.WriteInt32(msgType);
    writer.WriteUInt32(static_cast<std::uint32_t>(body.size()));
    writer.WriteBytes(body);
    return writer.Take();
}

inline Bytes Header(std::int32_t msgType, std::uint32_t length)
{
    CByteWriter writer;
    writer.WriteInt32(msgType);
    writer.WriteUInt32(length);
    return writer.Take();
}

inline Bytes Body(std::size_t size, std::uint8_t seed = 1)
{
    Bytes body(size);
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(seed + i * 7);
    return body;
}

// An owned descriptor of the test's own end of a connection.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        Reset();
        m_fd = std::exchange(other.m_fd, -1);
        return *this;
    }
    ~Fd() { Reset(); }
    int Get() const { return m_fd; }
    void Reset()
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

inline sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline std::uint16_t LocalPort(int fd)
{
    sockaddr_in address{};
    socklen_t len = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
    return ntohs(address.sin_port);
}

// A socket bound to 127.0.0.1 on a port the kernel chose; listening unless asked not to.
inline Fd BoundSocket(int type, bool listen = true, int backlog = 16)
{
    Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(0);
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (listen && type == SOCK_STREAM) {
        EXPECT_EQ(::listen(fd.Get(), backlog), 0);
    }
    // No test waits on a socket for ever.
    timeval timeout{10, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

inline Fd AcceptPeer(const Fd& server)
{
    Fd peer(::accept4(server.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    timeval timeout{10, 0};
    ::setsockopt(peer.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(peer.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return peer;
}

inline void SendAll(const Fd& fd, const Bytes& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << "send failed: errno " << errno;
        sent += static_cast<std::size_t>(n);
    }
}

inline Bytes ReceiveExactly(const Fd& fd, std::size_t size)
{
    Bytes bytes(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd.Get(), bytes.data() + got, size - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Closes with a reset in place of the orderly close.
inline void ResetClose(Fd& fd)
{
    linger hard{1, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    fd.Reset();
}

// One taken event, its payload copied and freed.
struct Event {
    CSRESULT result = CS_NO_EVENT;
    std::int32_t kind = -1;
    SOCKET socket = 0;
    std::int32_t msgType = 0;
    std::int32_t length = 0;
    bool hasPayload = false;
    bool listenerTimeUp = false;
    Bytes body;
};

inline Event TakeEvent()
{
    _CSEVENT raw;
    Event event;
    event.result = CSGetNextEvent(0, &raw);
    if (event.result != CS_SUCCESS) return event;
    event.kind = raw.kind;
    event.socket = raw.socket;
    event.msgType = raw.msgType;
    event.length = raw.length;
    event.hasPayload = raw.payload != nullptr;
    event.listenerTimeUp = raw.listenerTimeUp;
    if (raw.payload != nullptr) event.body.assign(raw.payload, raw.payload + raw.length);
    CSFreeEvent(&raw);
    return event;
}

// The next event, waiting (bounded) for the library to queue one.
inline Event AwaitEvent()
{
    for (;;) {
        const std::uint64_t seen = Hooks().eventsQueued.Value();
        Event event = TakeEvent();
        if (event.result != CS_NO_EVENT) return event;
        if (!Hooks().eventsQueued.AwaitAtLeast(seen + 1, plat::testing::kHangGuard)) return event;
    }
}

// Every command posted so far has run once this returns (they run in order): a
// disconnect of a handle that never existed joins the thread's queue behind them
// and changes nothing.
inline void AwaitCommandsRun()
{
    CSDisconnect(INVALID_SOCKET - 1);
    ASSERT_TRUE(Hooks().commandsRun.AwaitAtLeast(Hooks().commandsPosted.Value(), plat::testing::kHangGuard));
}

class TransportTest : public ::testing::Test {
protected:
    TransportTest()
    {
        // log4cxx sets itself up at its first use behind a guard the thread
        // sanitizer cannot see (the library is not instrumented); as in the
        // service, that first use is on the main thread before any other starts.
        (void)QXGetGlobalLogger();
        options.clock = &clock;
        options.connectTimeout = 5s;
        options.bindAddress = "127.0.0.1";
    }
    ~TransportTest() override
    {
        CSShutdown();
        SetTransportOptions({});
    }

    CSRESULT Start(std::int32_t port = 0)
    {
        SetTransportOptions(options);
        return CSStartup(port);
    }

    // A connection made by the library to a test server; peer is the server's end.
    SOCKET Connect(const Fd& server, Fd& peer)
    {
        SOCKET sock = INVALID_SOCKET;
        const CSResultClass result = CSConnect("127.0.0.1", LocalPort(server.Get()), &sock);
        EXPECT_EQ(result, CSResultClass(CS_SUCCESS, 0));
        peer = AcceptPeer(server);
        return sock;
    }

    plat::ManualClock clock;
    TransportOptions options;
};

} // namespace pelluvin::testing
