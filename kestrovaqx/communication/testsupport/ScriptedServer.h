#pragma once
// The communication tests' management server: plain sockets on 127.0.0.1 at a
// port the system picks (the transport is one per process, so the server cannot
// use it), scripted replies by message type, a record of every frame that
// arrived, and a restart on the same port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pelluvin/messages/SMsg.h"
#include "platform/base/HangGuard.h"

namespace commtest {

using Bytes = std::vector<std::uint8_t>;

struct ReceivedFrame {
    std::int32_t type = 0;
    Bytes body;
    // Which accepted connection it came on, from 1.
    int connection = 0;
};

// A frame of the transport's format: type and length (little-endian), then the body.
inline Bytes FrameOf(std::int32_t type, const Bytes& body)
{
    Bytes frame(8 + body.size());
    const auto length = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) {
        frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(type) >> (8 * i));
        frame[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    std::copy(body.begin(), body.end(), frame.begin() + 8);
    return frame;
}

inline Bytes FrameOf(CSMsg& msg)
{
    std::int32_t size = 0;
    msg.Serialize(size, nullptr);
    Bytes body(static_cast<std::size_t>(size));
    msg.Serialize(size, body.data());
    return FrameOf(msg.GetType(), body);
}

class ScriptedServer {
public:
    ScriptedServer() { Start(0); }
    ~ScriptedServer() { Stop(); }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t Port() const { return m_port; }

    // Whenever a frame of the type arrives, the frames are sent back in order.
    void Reply(std::int32_t onType, std::vector<Bytes> frames)
    {
        std::lock_guard lock(m_mutex);
        m_replies[onType] = std::move(frames);
    }
    void Reply(std::int32_t onType, CSMsg& msg) { Reply(onType, std::vector<Bytes>{FrameOf(msg)}); }

    // Sends to the current connection at once.
    void Send(const Bytes& frame)
    {
        std::lock_guard lock(m_mutex);
        if (m_peer >= 0) SendAllLocked(frame);
    }

    void Send(CSMsg& msg) { Send(FrameOf(msg)); }

    std::vector<ReceivedFrame> Received() const
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    std::vector<std::int32_t> ReceivedTypes() const
    {
        std::vector<std::int32_t> types;
        for (const auto& frame : Received()) types.push_back(frame.type);
        return types;
    }
    int Connections() const
    {
        std::lock_guard lock(m_mutex);
        return m_connections;
    }
    // How many accepted connections have ended (closed by the client or dropped).
    int Closed() const
    {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

    // Until the condition holds; false after the real time-out.
    template <class Pred>
    bool Await(Pred pred, std::chrono::milliseconds timeout = plat::testing::kHangGuard) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return pred(m_received, m_connections, m_closed); });
    }
    bool AwaitFrames(std::size_t count) const
    {
        return Await([&](const auto& received, int, int) { return received.size() >= count; });
    }
    bool AwaitConnections(int count, std::chrono::milliseconds timeout = plat::testing::kHangGuard) const
    {
        return Await([&](const auto&, int connections, int) { return connections >= count; }, timeout);
    }
    bool AwaitClosed(int count) const
    {
        return Await([&](const auto&, int, int closed) { return closed >= count; });
    }

    // Ends the current connection as a server that drops a client. The server's
    // thread, which may be reading the socket, sees the end and closes it.
    void DropConnection()
    {
        std::lock_guard lock(m_mutex);
        if (m_peer >= 0) ::shutdown(m_peer, SHUT_RDWR);
    }

    // Connections accepted from now on get a receive buffer of about this size, so
    // that a server that stops reading soon leaves the client's bytes in the
    // client's machine.
    void SetReceiveBuffer(int bytes)
    {
        std::lock_guard lock(m_mutex);
        ::setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }

    // The server stops reading (what arrives piles up in its machine's buffer,
    // then in the client's), or reads again.
    void PauseReading(bool paused)
    {
        std::lock_guard lock(m_mutex);
        m_paused = paused;
        Poke();
    }

    // Ends the current connection as a server process that dies: its machine
    // resets a connection with bytes left unread.
    void Die()
    {
        std::lock_guard lock(m_mutex);
        m_die = true;
        Poke();
    }

    // Stops listening and drops the connection; Restart listens on the same port.
    void Stop()
    {
        if (!m_thread.joinable()) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(m_wake, &one, sizeof one);
        m_thread.join();
        std::lock_guard lock(m_mutex);
        ClosePeerLocked();
        ::close(m_listen);
        ::close(m_wake);
        ::close(m_poke);
        m_listen = m_wake = m_poke = -1;
    }
    void Restart() { Start(m_port); }

private:
    void Start(std::uint16_t port)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listen, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listen, 8) != 0)
            throw std::runtime_error("scripted server cannot listen");
        socklen_t len = sizeof address;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &len);
        m_port = ntohs(address.sin_port);
        m_wake = ::eventfd(0, EFD_CLOEXEC);
        m_poke = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_thread = std::thread([this] { Run(); });
    }

    void Run()
    {
        Bytes pending;
        for (;;) {
            int peer = -1;
            bool reading = true;
            {
                std::lock_guard lock(m_mutex);
                peer = m_peer;
                reading = !m_paused;
            }
            pollfd fds[4] = {{m_wake, POLLIN, 0}, {m_listen, POLLIN, 0}, {m_poke, POLLIN, 0}, {peer, POLLIN, 0}};
            if (::poll(fds, peer >= 0 && reading ? 4 : 3, -1) < 0) continue;
            if (fds[0].revents != 0) return;
            if (fds[2].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto taken = ::read(m_poke, &count, sizeof count);
                std::lock_guard lock(m_mutex);
                if (m_die) ClosePeerLocked();
                m_die = false;
                continue;
            }
            if (fds[1].revents & POLLIN) {
                const int accepted = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted >= 0) {
                    std::lock_guard lock(m_mutex);
                    // One client at a time: a new connection replaces the old.
                    ClosePeerLocked();
                    m_peer = accepted;
                    ++m_connections;
                    pending.clear();
                    m_changed.notify_all();
                }
                continue;
            }
            if (peer >= 0 && reading && fds[3].revents != 0) {
                std::uint8_t buffer[4096];
                const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
                std::lock_guard lock(m_mutex);
                if (peer != m_peer) continue;
                if (got <= 0) {
                    ClosePeerLocked();
                    continue;
                }
                pending.insert(pending.end(), buffer, buffer + got);
                TakeFramesLocked(pending);
            }
        }
    }

    void TakeFramesLocked(Bytes& pending)
    {
        while (pending.size() >= 8) {
            std::int32_t type = 0;
            std::uint32_t length = 0;
            std::memcpy(&type, pending.data(), 4);
            std::memcpy(&length, pending.data() + 4, 4);
            if (pending.size() < 8 + static_cast<std::size_t>(length)) return;
            ReceivedFrame frame{type, Bytes(pending.begin() + 8, pending.begin() + 8 + length), m_connections};
            pending.erase(pending.begin(), pending.begin() + 8 + length);
            m_received.push_back(frame);
            if (auto it = m_replies.find(type); it != m_replies.end())
                for (const auto& reply : it->second) SendAllLocked(reply);
            m_changed.notify_all();
        }
    }

    void SendAllLocked(const Bytes& frame)
    {
        std::size_t sent = 0;
        while (sent < frame.size()) {
            const ssize_t n = ::send(m_peer, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    // Has the server's thread look at the paused and dying flags again.
    void Poke()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(m_poke, &one, sizeof one);
    }

    void ClosePeerLocked()
    {
        if (m_peer < 0) return;
        ::close(m_peer);
        m_peer = -1;
        ++m_closed;
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::int32_t, std::vector<Bytes>> m_replies;
    std::vector<ReceivedFrame> m_received;
    int m_connections = 0;
    int m_closed = 0;
    int m_peer = -1;
    int m_listen = -1;
    int m_wake = -1;
    int m_poke = -1;
    bool m_paused = false;
    bool m_die = false;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

} // namespace commtest
