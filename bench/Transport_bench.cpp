// The transport over loopback: how fast a peer's frames reach the caller's queue
// (frames per second and bytes per second by frame size), how soon a peer's
// close is seen, and how long a reconnect takes from a peer's close to the first
// frame on the new connection. Run the release build.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/ByteStream.h"
#include "pelluvin/Pelluvin.h"
#include "pelluvin/TransportOptions.h"

namespace {

using namespace std::chrono_literals;

struct Server {
    int fd = -1;
    std::uint16_t port = 0;
    Server()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 16);
        socklen_t len = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
        port = ntohs(address.sin_port);
    }
    ~Server() { ::close(fd); }
};

// Connects the library to the server; the server's end of it.
int Connect(const Server& server, SOCKET& sock)
{
    CSConnect("127.0.0.1", server.port, &sock);
    const int peer = ::accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
    const int on = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return peer;
}

std::vector<std::uint8_t> Frame(std::size_t size)
{
    CByteWriter writer;
    writer.WriteInt32(1);
    writer.WriteUInt32(static_cast<std::uint32_t>(size));
    writer.WriteBytes(std::vector<std::uint8_t>(size, 0x5A));
    return writer.Take();
}

void SendAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Closed connections linger before their sockets close; thousands of reconnects
// would run out of descriptors without a zero linger.
void StartTransport()
{
    pelluvin::TransportOptions options;
    options.lingerSeconds = 0;
    pelluvin::SetTransportOptions(options);
    CSStartup();
}

// The next event, polled as fast as the caller can (no sleep between polls).
_CSEVENT NextEvent()
{
    _CSEVENT event;
    for (;;) {
        const std::uint64_t seen = pelluvin::Hooks().eventsQueued.Value();
        if (CSGetNextEvent(0, &event) != CS_NO_EVENT) return event;
        pelluvin::Hooks().eventsQueued.AwaitAtLeast(seen + 1, 10s);
    }
}

void BM_LoopbackFrames(benchmark::State& state)
{
    const auto size = static_cast<std::size_t>(state.range(0));
    StartTransport();
    Server server;
    SOCKET sock = 0;
    const int peer = Connect(server, sock);
    // A batch big enough that one send call is not the whole story.
    const std::size_t batch = std::max<std::size_t>(1, (4u << 20) / (size + 8));
    std::vector<std::uint8_t> stream;
    const std::vector<std::uint8_t> frame = Frame(size);
    for (std::size_t i = 0; i < batch; ++i) stream.insert(stream.end(), frame.begin(), frame.end());

    for (auto _ : state) {
        std::thread sender([&] { SendAll(peer, stream.data(), stream.size()); });
        for (std::size_t i = 0; i < batch; ++i) {
            _CSEVENT event = NextEvent();
            CSFreeEvent(&event);
        }
        sender.join();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * (size + 8)));
    ::close(peer);
    CSShutdown();
}
BENCHMARK(BM_LoopbackFrames)->Arg(0)->Arg(64)->Arg(1024)->Arg(32 << 10)->Arg(1 << 20)->Arg(2 << 20)->UseRealTime();

// From the peer's close to its disconnect event in the caller's hands.
void BM_DisconnectDetection(benchmark::State& state)
{
    StartTransport();
    Server server;
    for (auto _ : state) {
        state.PauseTiming();
        SOCKET sock = 0;
        const int peer = Connect(server, sock);
        state.ResumeTiming();
        ::close(peer);
        _CSEVENT event = NextEvent();
        benchmark::DoNotOptimize(event.kind);
    }
    CSShutdown();
}
BENCHMARK(BM_DisconnectDetection)->UseRealTime()->Iterations(2000);

// From the peer's close to the first frame on a new connection: the disconnect
// event, a new connect, and a frame read on it.
void BM_Reconnect(benchmark::State& state)
{
    StartTransport();
    Server server;
    SOCKET sock = 0;
    int peer = Connect(server, sock);
    const std::vector<std::uint8_t> hello = Frame(64);
    for (auto _ : state) {
        ::close(peer);
        _CSEVENT gone = NextEvent();
        benchmark::DoNotOptimize(gone.kind);
        peer = Connect(server, sock);
        SendAll(peer, hello.data(), hello.size());
        _CSEVENT first = NextEvent();
        CSFreeEvent(&first);
    }
    ::close(peer);
    CSShutdown();
}
BENCHMARK(BM_Reconnect)->UseRealTime()->Iterations(2000);

} // namespace
