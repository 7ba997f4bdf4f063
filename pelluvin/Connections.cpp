#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/ByteStream.h"
#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "pelluvin/MessagePump.h"
#include "pelluvin/Transport.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

namespace pelluvin {

void SetKeepAlives(int fd)
{
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        LogGlobal(qxlog::Error(), u"SetKeepAlives -> setsockopt() on socket failed with error {0:%ld}",
                  static_cast<std::int32_t>(plat::WsaFromErrno(errno)));
    }
}

std::u16string PeerAddressText(const sockaddr* address)
{
    if (address == nullptr || address->sa_family != AF_INET) return u"unknown";
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return u"unknown";
    return plat::AnsiToUtf16(text);
}

namespace {

CSResultClass Failed(DWORD err) noexcept
{
    plat::SetLastError(err);
    return {CS_TRANSPORT_ERROR, static_cast<std::int32_t>(err)};
}

// The header of a frame, little-endian.
std::vector<std::uint8_t> FrameHeader(std::int32_t msgType, std::int32_t length)
{
    CByteWriter header;
    header.WriteInt32(msgType);
    header.WriteUInt32(static_cast<std::uint32_t>(length));
    return header.Take();
}

// Waits for the connect under way: 0 when it stands, else its Winsock error;
// WSAEINTR when shut-down cut it short.
DWORD AwaitConnect(int fd, int stopFd, std::chrono::milliseconds timeout)
{
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
    Hooks().connectWaits.Increment();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return WSAETIMEDOUT;
        const int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return plat::WsaFromErrno(errno);
        }
        if (n == 0) return WSAETIMEDOUT;
        if (fds[1].revents != 0) return WSAEINTR;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        return plat::WsaFromErrno(err);
    }
}

// Bytes sent or queued that the peer's machine has not acknowledged, or -1 once
// the connection is gone: a reset connection's queue is thrown away, so an empty
// queue alone does not mean the peer took the bytes.
std::int64_t UnacknowledgedBytes(int fd, std::uint32_t* roundTripMicroseconds = nullptr)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE) return -1;
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return -1;
    if (roundTripMicroseconds != nullptr) *roundTripMicroseconds = info.tcpi_rtt;
    return queued;
}

// The longest pause between two looks at the send queue.
constexpr int kLongestAcknowledgementPauseMs = 250;

} // namespace

} // namespace pelluvin

using namespace pelluvin;

CSResultClass CSConnect(const char* host, std::int32_t port, SOCKET* sock)
{
    CTraceScope trace(u"CSConnect");
    auto transport = CurrentTransport();
    if (!transport || !transport->started) return {CS_LAYER_SHUTDOWN, 0};
    if (!transport->enabled) return {CS_NOT_ACCEPTING, 0};
    if (host == nullptr || sock == nullptr) return Failed(WSAEFAULT);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host, &address.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* answer = nullptr;
        const int rc = ::getaddrinfo(host, nullptr, &hints, &answer);
        if (rc != 0) return Failed(plat::WsaFromAddrInfoError(rc, errno));
        address.sin_addr = reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr;
        ::freeaddrinfo(answer);
    }

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failed(plat::WsaFromErrno(errno));
    auto descriptor = std::make_shared<CSocketDescriptor>(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) return Failed(plat::WsaFromErrno(errno));
        const DWORD err = AwaitConnect(fd, transport->StopDescriptor(), transport->Options().connectTimeout);
        if (err == WSAEINTR) return {CS_LAYER_SHUTDOWN, 0};
        if (err != 0) return Failed(err);
    }
    SetKeepAlives(fd);

    const SOCKET handle = NextSocketHandle();
    const DWORD err = transport->Pump()->AddSocket(std::make_shared<CConn>(handle, std::move(descriptor)));
    if (err != 0) return Failed(err);
    *sock = handle;
    return {CS_SUCCESS, 0};
}

void CSDisconnect(SOCKET sock)
{
    CTraceScope trace(u"CSDisconnect");
    auto transport = CurrentTransport();
    if (!transport || !transport->Pump()->IsRunning()) {
        LogGlobal(qxlog::Warn(), u"Cannot close socket {0:%d} since the message loop is not initialized", sock);
        return;
    }
    transport->Pump()->PostDisconnect(sock, false);
}

CSResultClass CSSend(SOCKET sock, std::int32_t msgType, std::int32_t length, const void* body)
{
    CTraceScope trace(u"CSSend");
    auto transport = CurrentTransport();
    if (!transport || !transport->started) return {CS_LAYER_SHUTDOWN, 0};
    if (sock == INVALID_SOCKET) return {CS_NOT_CONNECTED, 0};
    // The peer would close the connection on such a frame; it never leaves.
    if (length < 0 || static_cast<std::uint32_t>(length) > kMaxFrameBody) return Failed(WSAEMSGSIZE);
    if (body == nullptr && length > 0) return Failed(WSAEFAULT);
    CMessagePump* pump = transport->Pump();
    std::shared_ptr<CConn> conn = pump->Find(sock);
    if (!conn) return Failed(WSAENOTSOCK);

    const std::vector<std::uint8_t> header = FrameHeader(msgType, length);
    const std::size_t frameSize = header.size() + static_cast<std::size_t>(length);
    std::size_t sent = 0;
    DWORD err = 0;
    {
        std::lock_guard sender(conn->SendMutex());
        const int fd = conn->Descriptor();
        for (std::int32_t attempt = 0; sent < frameSize; ++attempt) {
            LogGlobal(qxlog::Debug(),
                      u"CSSend -> Attempt {0:%d}, Calling send (sock = {1:%d}, <msg>, iBytesToSend = {2:%d})", attempt,
                      sock, static_cast<std::int32_t>(frameSize));
            iovec parts[2];
            int count = 0;
            if (sent < header.size()) {
                parts[count++] = {const_cast<std::uint8_t*>(header.data()) + sent, header.size() - sent};
                if (length > 0) parts[count++] = {const_cast<void*>(body), static_cast<std::size_t>(length)};
            } else {
                parts[count++] = {static_cast<std::uint8_t*>(const_cast<void*>(body)) + (sent - header.size()),
                                  frameSize - sent};
            }
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<std::size_t>(count);
            const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Room in the socket, or the pause is over with part of the frame unsent.
                pollfd wait{fd, POLLOUT, 0};
                int ready;
                do {
                    ready = ::poll(&wait, 1, static_cast<int>(transport->Options().sendPause.count()));
                } while (ready < 0 && errno == EINTR);
                if (ready > 0) continue;
                err = ready == 0 ? WSAETIMEDOUT : plat::WsaFromErrno(errno);
            } else {
                err = plat::WsaFromErrno(errno);
            }
            LogGlobal(qxlog::Debug(), u"CSSend -> Send failed, sockError = {0:%d}", err);
            break;
        }
    }
    if (err == 0) {
        LogGlobal(qxlog::Debug(), u"CSSend -> Send succeeded");
        return {CS_SUCCESS, 0};
    }
    LogGlobal(qxlog::Warn(), u"Closing socket {0:%i} due to error of type {1:%i}", sock, err);
    LogGlobal(qxlog::Debug(), u"CSSend -> Posting WM_DISCONNECTEVENT, sock = {0:%d}", sock);
    pump->PostDisconnect(sock, true);
    return Failed(err);
}

CSRESULT CSWaitForAcknowledgement(SOCKET sock)
{
    CTraceScope trace(u"CSWaitForAcknowledgement");
    auto transport = CurrentTransport();
    if (!transport || !transport->started) return CS_LAYER_SHUTDOWN;
    std::shared_ptr<CConn> conn = transport->Pump()->Find(sock);
    if (!conn || conn->IsDatagram()) return CS_NOT_CONNECTED;
    const int fd = conn->Descriptor();
    std::uint32_t roundTrip = 0;
    std::int64_t left = UnacknowledgedBytes(fd, &roundTrip);

    const plat::IClock& clock = transport->GetClock();
    const std::uint64_t patience =
        static_cast<std::uint64_t>(transport->Options().acknowledgementWait.count()) * plat::kTicksPerMillisecond;
    std::uint64_t deadline = clock.Monotonic() + patience;
    // No event tells that the last byte was acknowledged. While the send queue is
    // full, room in it is one (acknowledgements free it); once there is room the
    // queue is looked at again after a pause that starts at the round trip and
    // doubles. The end of the connection and shut-down wake the wait at once.
    bool awaitRoom = true;
    int pauseMs = std::clamp(static_cast<int>(roundTrip / 1000), 1, kLongestAcknowledgementPauseMs);
    for (;;) {
        if (left < 0 || !conn->IsOpen()) return CS_NOT_CONNECTED;
        if (left == 0) return CS_SUCCESS;
        const std::uint64_t now = clock.Monotonic();
        if (now >= deadline) {
            LogGlobal(qxlog::Warn(), u"The peer of socket {0:%d} acknowledged nothing of {1:%I64i} bytes for {2:%d} ms",
                      sock, left, static_cast<std::int32_t>(transport->Options().acknowledgementWait.count()));
            return CS_TIMEOUT;
        }
        const auto untilDeadline = static_cast<int>(
            std::min<std::uint64_t>((deadline - now + plat::kTicksPerMillisecond - 1) / plat::kTicksPerMillisecond,
                                    kLongestAcknowledgementPauseMs));
        if (transport->Options().acknowledgementBeforeWait) transport->Options().acknowledgementBeforeWait();
        pollfd fds[2] = {{fd, static_cast<short>(awaitRoom ? POLLOUT : 0), 0}, {transport->StopDescriptor(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, awaitRoom ? untilDeadline : std::min(pauseMs, untilDeadline));
        if (ready < 0 && errno != EINTR) return CS_NOT_CONNECTED;
        if (fds[1].revents != 0) return CS_LAYER_SHUTDOWN;
        if ((fds[0].revents & POLLOUT) != 0) {
            awaitRoom = false;
        } else if (!awaitRoom && ready == 0) {
            pauseMs = std::min(2 * pauseMs, kLongestAcknowledgementPauseMs);
        }
        const std::int64_t nowLeft = UnacknowledgedBytes(fd);
        if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && nowLeft != 0) return CS_NOT_CONNECTED;
        if (nowLeft >= 0 && nowLeft < left) deadline = clock.Monotonic() + patience;
        left = nowLeft;
    }
}

CSRESULT CSSendUDP(std::uint16_t port, const char* address, std::int32_t msgType, std::int32_t length,
                   const unsigned char* body)
{
    CTraceScope trace(u"CSSendUDP");
    auto transport = CurrentTransport();
    if (!transport || !transport->started) return CS_LAYER_SHUTDOWN;
    if (address == nullptr || length < 0 || kFrameHeaderSize + static_cast<std::size_t>(length) > kMaxDatagram ||
        (body == nullptr && length > 0)) {
        plat::SetLastError(WSAEMSGSIZE);
        return CS_NOT_CONNECTED;
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &destination.sin_addr) != 1) {
        plat::SetLastError(WSAEINVAL);
        return CS_NOT_CONNECTED;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        plat::SetLastError(plat::WsaFromErrno(errno));
        return CS_NOT_CONNECTED;
    }
    CSocketDescriptor owner(fd);
    if (std::strncmp(address, "255", 3) == 0) {
        const int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            plat::SetLastError(plat::WsaFromErrno(errno));
            return CS_NOT_CONNECTED;
        }
    }
    std::vector<std::uint8_t> frame = FrameHeader(msgType, length);
    if (length > 0) frame.insert(frame.end(), body, body + length);
    const ssize_t n = ::sendto(fd, frame.data(), frame.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    if (n != static_cast<ssize_t>(frame.size())) {
        plat::SetLastError(n < 0 ? plat::WsaFromErrno(errno) : WSAEMSGSIZE);
        return CS_NOT_CONNECTED;
    }
    return CS_SUCCESS;
}

CSRESULT CSGetLocalAddress(SOCKET sock, std::string* dottedAddress)
{
    CTraceScope trace(u"CSGetLocalAddress");
    auto transport = CurrentTransport();
    if (!transport || !transport->started) return CS_LAYER_SHUTDOWN;
    if (dottedAddress == nullptr) return CS_INSUFFICIENT_BUFFER;
    CMessagePump* pump = transport->Pump();
    std::shared_ptr<CConn> conn = pump->Find(sock);
    if (!conn) {
        plat::SetLastError(WSAENOTSOCK);
        return CS_NOT_CONNECTED;
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(conn->Descriptor(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        plat::SetLastError(plat::WsaFromErrno(errno));
        return CS_TRANSPORT_ERROR;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) {
        plat::SetLastError(plat::WsaFromErrno(errno));
        return CS_TRANSPORT_ERROR;
    }
    *dottedAddress = text;
    return CS_SUCCESS;
}
