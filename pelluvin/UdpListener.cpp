#include "pelluvin/UdpListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "pelluvin/Datagram.h"
#include "pelluvin/MessagePump.h"
#include "pelluvin/Transport.h"
#include "platform/base/WinError.h"

namespace pelluvin {

namespace {

constexpr std::int32_t kDefaultWaitSeconds = 300;
constexpr std::int32_t kAskedWaitSeconds = 60;
constexpr std::int32_t kSecondsPerWait = 2;

const char16_t* VerdictText(DatagramVerdict verdict) noexcept
{
    switch (verdict) {
    case DatagramVerdict::Truncated: return u"larger than 1500 bytes";
    case DatagramVerdict::TooShort: return u"shorter than its header";
    case DatagramVerdict::LengthMismatch: return u"length field differs from its body";
    case DatagramVerdict::Ok: break;
    }
    return u"";
}

} // namespace

CUdpListener::CUdpListener(CTransport& transport, std::shared_ptr<CEventBuffer> buffer)
    : m_transport(transport), m_buffer(std::move(buffer)), m_socket(NextSocketHandle())
{
}

CUdpListener::~CUdpListener()
{
    Stop();
    if (m_stopFd >= 0) ::close(m_stopFd);
}

DWORD CUdpListener::Open(std::uint16_t port)
{
    m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stopFd < 0) return plat::WsaFromErrno(errno);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return plat::WsaFromErrno(errno);
    m_descriptor = std::make_shared<CSocketDescriptor>(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, m_transport.Options().bindAddress.c_str(), &address.sin_addr) != 1) return WSAEINVAL;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return plat::WsaFromErrno(errno);
    return 0;
}

void CUdpListener::Start(UDPLISTENDATA* data)
{
    m_thread = std::thread([this, data] { ClientListenProc(data); });
}

void CUdpListener::Stop() noexcept
{
    m_stopped = true;
    if (m_stopFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(m_stopFd, &one, sizeof one);
    }
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

void CUdpListener::ClientListenProc(UDPLISTENDATA* data) noexcept
{
    if (data == nullptr) {
        LogGlobal(qxlog::Error(), u"ClientListenProc: no data was passed.");
    } else {
        try {
            Run(*data);
        } catch (...) {
            LogGlobal(qxlog::Error(), u"ClientListenProc: Unknown error occured.");
        }
    }
    // The map entry lets go of its share too; the socket closes with the last one,
    // so the port is free for the next listener.
    m_descriptor.reset();
    m_transport.Pump()->PostRemoveSocket(m_socket);
    m_ended = true;
    if (data != nullptr) LogGlobal(qxlog::Debug(), u"ClientListenProc: Thread exited.");
    Hooks().udpListenersEnded.Increment();
}

void CUdpListener::Run(UDPLISTENDATA& data)
{
    const std::int32_t initial = data.waitSeconds.load();
    std::int32_t remaining = initial != 0 ? initial : kDefaultWaitSeconds;
    data.state = UDP_LISTEN_WAITING;
    const auto step = m_transport.Options().udpWaitStep;
    const auto& afterWait = m_transport.Options().udpAfterWait;
    std::uint64_t waits = 0;
    for (;;) {
        if (!m_transport.started || !data.keepRunning || m_stopped) break;
        if (remaining < 1) {
            if (data.state == UDP_LISTEN_WAITING) {
                LogGlobal(qxlog::Debug(), u"ClientListenProc: Time is up, asking server whether still need to listen");
                data.state = UDP_LISTEN_ASKED;
                // The one byte makes the event carry a payload, which the event
                // pump needs to dispatch it.
                auto payload = std::make_unique<std::uint8_t[]>(1);
                m_buffer->AddMessageEvent(m_socket, data.timeUpMsgType, 1, std::move(payload), true);
                remaining = kAskedWaitSeconds;
            } else if (data.state == UDP_LISTEN_ASKED) {
                LogGlobal(qxlog::Debug(), u"ClientListenProc: Time is up and clustering not in progress");
                break;
            }
        }
        if (data.state == UDP_LISTEN_RENEW) {
            remaining = data.waitSeconds;
            LogGlobal(qxlog::Debug(), u"ClientListenProc: Wait time renewed to {0:%d} seconds", remaining);
            if (remaining == 0) remaining = kDefaultWaitSeconds;
            data.state = UDP_LISTEN_WAITING;
        }
        if (data.state == UDP_LISTEN_DONE) {
            LogGlobal(qxlog::Debug(), u"ClientListenProc: Clustering process is done");
            break;
        }
        pollfd fds[2] = {{m_descriptor->Get(), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(step.count()));
        remaining -= kSecondsPerWait;
        if (afterWait) afterWait(++waits);
        if (ready < 0 && errno == EINTR) continue;
        if (!data.keepRunning || ready < 0 || fds[1].revents != 0) break;
        if (fds[0].revents != 0 && !ReceiveOne(data)) break;
    }
}

bool CUdpListener::ReceiveOne(UDPLISTENDATA& data)
{
    LogGlobal(qxlog::Debug(), u"ClientListenProc: got UDP data len={0:%d}.", 1);
    std::uint8_t datagram[kMaxDatagram];
    // With MSG_TRUNC the answer is the datagram's real size, so a larger one is
    // known for what it is.
    const ssize_t n = ::recv(m_descriptor->Get(), datagram, sizeof datagram, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n < 0 || !data.keepRunning) {
        LogGlobal(qxlog::Error(), u"ClientListenProc: Error occured.");
        return false;
    }
    const std::size_t size = static_cast<std::size_t>(n);
    const DatagramCheck check = CheckDatagram(datagram, std::min(size, sizeof datagram), size);
    if (check.verdict != DatagramVerdict::Ok) {
        LogGlobal(qxlog::Warn(), u"ClientListenProc: dropped a datagram of {0:%u} bytes: {1:%s}.", size,
                  VerdictText(check.verdict));
        return true;
    }
    // Never null, for length 0 too: a datagram's event always carries a payload.
    auto payload = std::make_unique<std::uint8_t[]>(check.length);
    std::memcpy(payload.get(), datagram + kFrameHeaderSize, check.length);
    m_buffer->AddMessageEvent(m_socket, check.msgType, static_cast<std::int32_t>(check.length), std::move(payload));
    return true;
}

} // namespace pelluvin
