#include "pelluvin/Transport.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "pelluvin/MessagePump.h"
#include "pelluvin/UdpListener.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"

namespace pelluvin {

namespace {

std::mutex g_optionsMutex;
TransportOptions g_options;
std::atomic<DWORD> g_failNextStartup{0};

// Start-up and shut-down run one at a time; the published transport has a lock
// of its own so that exports never wait for a shut-down to finish.
std::mutex g_lifecycleMutex;
std::mutex g_currentMutex;
std::shared_ptr<CTransport> g_current;

std::atomic<bool> g_startupErrorFlag{false};
std::atomic<std::int32_t> g_startupErrorCode{0};
std::atomic<std::uint16_t> g_udpPort{0};
std::atomic<SOCKET> g_nextHandle{1};
// One CSStartUDPListenThread at a time.
std::mutex g_udpStartMutex;
constexpr std::uint16_t kDefaultUdpPort = 5601;

void Publish(std::shared_ptr<CTransport> transport)
{
    std::shared_ptr<CTransport> old;
    {
        std::lock_guard lock(g_currentMutex);
        old = std::exchange(g_current, std::move(transport));
    }
}

// Winsock needs no start on this system; the call remains so that its failure
// takes the path it takes on Windows.
DWORD WinsockStartup() noexcept { return g_failNextStartup.exchange(0); }

CSRESULT StartListening(CTransport& transport, std::int32_t port)
{
    transport.listening = true;
    std::lock_guard lock(transport.ListenMutex());
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        plat::SetLastError(plat::WsaFromErrno(errno));
        return CS_TRANSPORT_ERROR;
    }
    transport.listenSocket = std::make_shared<CSocketDescriptor>(fd);
    transport.listenHandle = NextSocketHandle();
    // A restart must not wait for the old connections' TIME_WAIT to pass; this
    // never lets a second listener share the port.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (port < 1 || port > 65535 ||
        ::inet_pton(AF_INET, transport.Options().bindAddress.c_str(), &address.sin_addr) != 1) {
        plat::SetLastError(WSAEINVAL);
        return CS_TRANSPORT_ERROR;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 5) != 0) {
        plat::SetLastError(plat::WsaFromErrno(errno));
        return CS_TRANSPORT_ERROR;
    }
    return CS_SUCCESS;
}

void CloseListenSocket(CTransport& transport)
{
    std::lock_guard lock(transport.ListenMutex());
    if (!transport.listenSocket) return;
    LogGlobal(qxlog::Info(), u"Closing the TCP listening socket.");
    transport.Pump()->ForgetListenSocket(transport.listenSocket->Get());
    transport.listenSocket.reset();
}

void PostLogged(bool posted)
{
    if (!posted) LogGlobal(qxlog::Error(), u"PostMessage failed with error={0:%d}", plat::GetLastError());
}

void Shutdown(const std::shared_ptr<CTransport>& transport)
{
    LogGlobal(qxlog::Info(), u"Disabling the nework layer.");
    transport->enabled = false;
    transport->SignalStop();
    CloseListenSocket(*transport);
    transport->started = false;
    transport->StopUdpListener();
    if (auto buffer = transport->EventBuffer()) buffer->Stop();
    if (CMessagePump* pump = transport->Pump(); pump->IsRunning()) {
        LogGlobal(qxlog::Info(), u"Sending the message to close all other sockets.");
        PostLogged(pump->PostCloseAll());
        LogGlobal(qxlog::Info(), u"Waiting for the message buffer to clear.");
        PostLogged(pump->PostQuit());
    }
    transport->StopPump();
    LogGlobal(qxlog::Info(), u"Closing the event buffer.");
    transport->DetachEventBuffer();
    Publish(nullptr);
}

void CopyText(char16_t* out, int size, std::u16string_view text) noexcept
{
    const std::u16string_view cut = plat::CutToUnits(text, static_cast<std::size_t>(size - 1));
    std::copy(cut.begin(), cut.end(), out);
    out[cut.size()] = u'\0';
}

// The first IPv4 address of the machine that is not a loopback one; empty when
// it has none.
std::string FirstOutsideAddress()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* it = list; it != nullptr && found.empty(); it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

} // namespace

void SetTransportOptions(const TransportOptions& options)
{
    std::lock_guard lock(g_optionsMutex);
    g_options = options;
}

TransportOptions GetTransportOptions()
{
    std::lock_guard lock(g_optionsMutex);
    return g_options;
}

TransportHooks& Hooks()
{
    static TransportHooks hooks;
    return hooks;
}

void FailNextWinsockStartup(DWORD code) { g_failNextStartup = code; }

CTransport::CTransport(const TransportOptions& options)
    : m_options(options), m_clock(options.clock ? options.clock : &plat::Clock())
{
    m_buffer = std::make_shared<CEventBuffer>(
        *m_clock, CEventBuffer::Limits{options.maxQueuedEvents, options.maxQueuedBytes, options.lingerSeconds});
    m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stopFd < 0) ThrowOSError(QX_HERE, plat::Win32FromErrno(errno), u"Could not create the transport's stop signal.");
    // Made before the transport is published and never replaced, so that other
    // threads may read the pointer without a lock.
    m_pump = std::make_unique<CMessagePump>(*this, m_buffer);
}

CTransport::~CTransport()
{
    StopUdpListener();
    StopPump();
    if (m_stopFd >= 0) ::close(m_stopFd);
}

std::shared_ptr<CEventBuffer> CTransport::EventBuffer() const
{
    std::lock_guard lock(m_bufferMutex);
    return m_buffer;
}

std::shared_ptr<CEventBuffer> CTransport::DetachEventBuffer()
{
    std::lock_guard lock(m_bufferMutex);
    return std::exchange(m_buffer, nullptr);
}

void CTransport::StartPump() { m_pump->Start(); }

void CTransport::InstallUdpListener(std::unique_ptr<CUdpListener> listener)
{
    {
        std::lock_guard lock(m_udpMutex);
        std::swap(m_udpListener, listener);
    }
    listener.reset();
}

void CTransport::StopUdpListener(SOCKET onlyThis)
{
    std::unique_ptr<CUdpListener> old;
    {
        std::lock_guard lock(m_udpMutex);
        if (m_udpListener && (onlyThis == INVALID_SOCKET || m_udpListener->GetSocket() == onlyThis)) {
            old = std::move(m_udpListener);
        }
    }
    old.reset();
}

SOCKET CTransport::UdpSocket() const
{
    std::lock_guard lock(m_udpMutex);
    return m_udpListener && !m_udpListener->HasEnded() ? m_udpListener->GetSocket() : INVALID_SOCKET;
}

void CTransport::StopPump()
{
    if (m_pump->IsRunning()) m_pump->PostQuit();
    m_pump->Join();
}

void CTransport::SignalStop() noexcept
{
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_stopFd, &one, sizeof one);
}

std::shared_ptr<CTransport> CurrentTransport()
{
    std::lock_guard lock(g_currentMutex);
    return g_current;
}

SOCKET NextSocketHandle() noexcept { return g_nextHandle.fetch_add(1); }

} // namespace pelluvin

using namespace pelluvin;

CSRESULT CSStartup() { return CSStartup(0); }

CSRESULT CSStartup(std::int32_t port)
{
    CTraceScope trace(u"CSStartup");
    std::lock_guard lifecycle(g_lifecycleMutex);
    if (auto current = CurrentTransport(); current && current->started) return CS_SUCCESS;

    g_startupErrorFlag = false;
    g_startupErrorCode = 0;
    std::shared_ptr<CTransport> transport;
    try {
        transport = std::make_shared<CTransport>(GetTransportOptions());
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e);
        return CS_TRANSPORT_ERROR;
    }
    transport->enabled = true;
    transport->started = true;
    Publish(transport);

    if (const DWORD err = WinsockStartup(); err != 0) {
        LogGlobal(qxlog::Error(), u"Error unable to start Winsock 1.1!");
        Shutdown(transport);
        LogGlobal(qxlog::Info(), u"Performing Winsock cleanup.");
        LogGlobal(qxlog::Info(), u"Finished with network layer cleanup.");
        g_startupErrorCode = static_cast<std::int32_t>(err);
        g_startupErrorFlag = true;
        return CS_TRANSPORT_ERROR;
    }

    CSRESULT result = CS_SUCCESS;
    if (port != 0) result = StartListening(*transport, port);
    // The thread starts here, not at the first poll, so that a connect made
    // before anyone polls finds it.
    transport->StartPump();
    return result;
}

void CSShutdown()
{
    CTraceScope trace(u"CSShutdown");
    std::lock_guard lifecycle(g_lifecycleMutex);
    auto transport = CurrentTransport();
    if (!transport || !transport->started) return;
    Shutdown(transport);
    g_startupErrorFlag = false;
    g_startupErrorCode = 0;
    LogGlobal(qxlog::Info(), u"Performing Winsock cleanup.");
    LogGlobal(qxlog::Info(), u"Finished with network layer cleanup.");
}

void CSInitLogging(_EKestrovaModule module)
{
    CTraceScope trace(u"CSInitLogging");
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (!CLoggerManager::IsInitialized()) CLoggerManager::InitInstance(module, false);
}

void CSOnSleep()
{
    CTraceScope trace(u"CSOnSleep");
    LogGlobal(qxlog::Info(), u"Disabling the messaging layer due to a sleep event.");
    auto transport = CurrentTransport();
    if (!transport || !transport->started) return;
    transport->enabled = false;
    PostLogged(transport->Pump()->PostCloseAll());
}

void CSOnWake()
{
    CTraceScope trace(u"CSOnWake");
    LogGlobal(qxlog::Info(), u"Enabling the messaging layer due to a wake-up event.");
    auto transport = CurrentTransport();
    if (transport && transport->started) transport->enabled = true;
}

std::int32_t CSGetLastTransportError()
{
    CTraceScope trace(u"CSGetLastTransportError");
    if (g_startupErrorFlag) return g_startupErrorCode;
    return static_cast<std::int32_t>(plat::GetLastError());
}

CSRESULT CSGetMyNameAndIP(char16_t* name, int nameSize, char16_t* address, int addressCount)
{
    CTraceScope trace(u"CSGetMyNameAndIP");
    auto transport = CurrentTransport();
    if (!transport || !transport->started) return CS_LAYER_SHUTDOWN;
    if (name == nullptr || address == nullptr || nameSize < 1 || addressCount < 1) return CS_INSUFFICIENT_BUFFER;
    CopyText(name, nameSize, u"unknown");
    CopyText(address, addressCount, u"unknown");

    std::vector<char> host(static_cast<std::size_t>(nameSize) + 1, '\0');
    if (::gethostname(host.data(), host.size()) != 0) {
        const DWORD err = plat::WsaFromErrno(errno == ENAMETOOLONG ? EFAULT : errno);
        plat::SetLastError(err);
        return err == WSAEFAULT ? CS_INSUFFICIENT_BUFFER : CS_SUCCESS;
    }
    // The name with its terminator must fit in nameSize bytes, as Windows asks.
    if (std::strlen(host.data()) >= static_cast<std::size_t>(nameSize)) {
        plat::SetLastError(WSAEFAULT);
        return CS_INSUFFICIENT_BUFFER;
    }
    CopyText(name, nameSize, plat::AnsiToUtf16(host.data()));

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    const int rc = ::getaddrinfo(host.data(), nullptr, &hints, &answer);
    if (rc != 0) {
        plat::SetLastError(plat::WsaFromAddrInfoError(rc, errno));
        return CS_TRANSPORT_ERROR;
    }
    std::string text;
    bool loopbackOnly = true;
    for (addrinfo* it = answer; it != nullptr; it = it->ai_next) {
        const in_addr a = reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr;
        if ((ntohl(a.s_addr) >> 24) == 127) continue;
        loopbackOnly = false;
        char buffer[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &a, buffer, sizeof buffer) != nullptr) text = buffer;
        break;
    }
    if (loopbackOnly && answer != nullptr) {
        // Debian names the host 127.0.1.1; the server wants an address it can reach.
        text = FirstOutsideAddress();
        if (text.empty()) {
            char buffer[INET_ADDRSTRLEN] = {};
            const in_addr a = reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr;
            if (::inet_ntop(AF_INET, &a, buffer, sizeof buffer) != nullptr) text = buffer;
        }
    }
    ::freeaddrinfo(answer);
    if (text.empty()) return CS_TRANSPORT_ERROR;
    CopyText(address, addressCount, plat::AnsiToUtf16(text));
    return CS_SUCCESS;
}

CSRESULT CSSetUDPPort(std::uint16_t port)
{
    CTraceScope trace(u"CSSetUDPPort");
    g_udpPort = port;
    return CS_SUCCESS;
}

CSRESULT CSGetUDPPort(std::uint32_t* port)
{
    CTraceScope trace(u"CSGetUDPPort");
    if (port != nullptr) *port = g_udpPort;
    return CS_SUCCESS;
}

CSRESULT CSGetClientListenSocket(SOCKET* sock)
{
    CTraceScope trace(u"CSGetClientListenSocket");
    auto transport = CurrentTransport();
    if (sock != nullptr) *sock = transport ? transport->UdpSocket() : INVALID_SOCKET;
    return CS_SUCCESS;
}

CSRESULT CSStartUDPListenThread(UDPLISTENDATA* data)
{
    CTraceScope trace(u"CSStartUDPListenThread");
    auto transport = CurrentTransport();
    if (!transport || !transport->started) return CS_LAYER_SHUTDOWN;
    if (transport->listening) return CS_SUCCESS;
    auto buffer = transport->EventBuffer();
    if (!buffer) return CS_LAYER_SHUTDOWN;
    std::lock_guard serial(g_udpStartMutex);

    // The old listener goes first, with its entry, so that the port is free again.
    transport->StopUdpListener();
    // Behind the entry's removal that a listener posts as it ends.
    transport->Pump()->RemoveSocket(INVALID_SOCKET);

    auto listener = std::make_unique<CUdpListener>(*transport, buffer);
    const std::uint16_t port = g_udpPort != 0 ? g_udpPort.load() : kDefaultUdpPort;
    if (const DWORD err = listener->Open(port); err != 0) {
        plat::SetLastError(err);
        LogGlobal(qxlog::Error(), u"Could not open the UDP listening socket on port {0:%u}: error {1:%d}.", port, err);
        return CS_TRANSPORT_ERROR;
    }
    auto conn = std::make_shared<CConn>(listener->GetSocket(), listener->Descriptor(), true);
    if (const DWORD err = transport->Pump()->AddSocket(conn); err != 0) {
        plat::SetLastError(err);
        return CS_TRANSPORT_ERROR;
    }
    try {
        listener->Start(data);
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e);
        transport->Pump()->RemoveSocket(listener->GetSocket());
        return CS_TRANSPORT_ERROR;
    }
    transport->InstallUdpListener(std::move(listener));
    return CS_SUCCESS;
}

void CSStopUDPListenThread(SOCKET sock)
{
    CTraceScope trace(u"CSStopUDPListenThread");
    if (sock == INVALID_SOCKET) return;
    if (auto transport = CurrentTransport()) transport->StopUdpListener(sock);
}

CSRESULT CSWaitForEvent(std::int32_t queueIndex, std::uint32_t milliseconds)
{
    auto transport = CurrentTransport();
    if (!transport || !transport->started) return CS_LAYER_SHUTDOWN;
    auto buffer = transport->EventBuffer();
    if (!buffer) return CS_LAYER_SHUTDOWN;
    if (milliseconds == kWaitWithoutLimit) return buffer->WaitForEvent(queueIndex, std::nullopt);
    return buffer->WaitForEvent(queueIndex, std::chrono::milliseconds(milliseconds));
}

CSRESULT CSGetNextEvent(std::int32_t queueIndex, _CSEVENT* event)
{
    auto transport = CurrentTransport();
    if (!transport || !transport->started) return CS_LAYER_SHUTDOWN;
    auto buffer = transport->EventBuffer();
    if (!buffer) return CS_LAYER_SHUTDOWN;
    if (event == nullptr) {
        LogGlobal(qxlog::Error(), u"CSGetNextEvent pEvt is NULL!");
        return CS_TRANSPORT_ERROR;
    }
    return buffer->GetNextEvent(queueIndex, event);
}

void CSFreeEvent(_CSEVENT* event)
{
    CTraceScope trace(u"CSFreeEvent");
    if (event == nullptr || event->payload == nullptr) return;
    delete[] event->payload;
    event->payload = nullptr;
}

void CSStopEventPump()
{
    CTraceScope trace(u"CSStopEventPump");
    auto transport = CurrentTransport();
    if (!transport) return;
    if (auto buffer = transport->EventBuffer(); buffer && !buffer->IsStopped()) buffer->Stop();
}
