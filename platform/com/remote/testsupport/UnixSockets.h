#pragma once
// Raw connections to a remoting socket, for the tests that act as a peer
// below the runtime: they see what the listener does with a bare connection.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/base/HangGuard.h"

namespace plat::remote::testing {

// A socket connected to the one at path, or -1 (also for a path too long to name).
inline int ConnectUnixSocket(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connects to the socket at path; true when the server closed the connection
// without a word (a refusal). Waits for the close within the shared hang guard.
inline bool ClosedAtOnce(const std::string& path)
{
    const int fd = ConnectUnixSocket(path);
    if (fd < 0) return false;
    pollfd readable{fd, POLLIN, 0};
    char byte;
    const bool closed = ::poll(&readable, 1, static_cast<int>(plat::testing::kHangGuard.count())) == 1 && ::read(fd, &byte, 1) == 0;
    ::close(fd);
    return closed;
}

} // namespace plat::remote::testing
