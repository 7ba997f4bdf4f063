#pragma once
// The communication tests' stand-in for the LAN: a UDP socket on 127.0.0.1 at a
// port the system picks, which keeps every datagram that reaches it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "platform/base/HangGuard.h"

namespace commtest {

class DatagramReceiver {
public:
    DatagramReceiver()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &len) != 0)
            throw std::runtime_error("datagram receiver cannot bind");
        m_port = ntohs(address.sin_port);
    }
    ~DatagramReceiver() { ::close(m_fd); }
    DatagramReceiver(const DatagramReceiver&) = delete;
    DatagramReceiver& operator=(const DatagramReceiver&) = delete;

    std::uint16_t Port() const { return m_port; }

    // The next datagram, or empty when none comes within the real time-out.
    std::vector<std::uint8_t> Next(std::chrono::milliseconds timeout = plat::testing::kHangGuard)
    {
        pollfd fd{m_fd, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(timeout.count())) != 1) return {};
        std::vector<std::uint8_t> datagram(65536);
        const ssize_t got = ::recv(m_fd, datagram.data(), datagram.size(), 0);
        datagram.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return datagram;
    }
    // Whether a datagram is waiting now.
    bool HasMore()
    {
        pollfd fd{m_fd, POLLIN, 0};
        return ::poll(&fd, 1, 0) == 1;
    }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

} // namespace commtest
