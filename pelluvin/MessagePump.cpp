#include "pelluvin/MessagePump.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "common/Thread.h"
#include "pelluvin/Transport.h"
#include "platform/base/WinError.h"

namespace pelluvin {

namespace {

constexpr std::size_t kReceiveBufferSize = 32768;
// Reads of one socket per notification, so that one busy peer cannot starve the
// others; the level-triggered set reports the rest at the next turn.
constexpr int kReadsPerNotification = 64;
constexpr int kEventsPerWait = 64;

DWORD SocketError(int fd) noexcept
{
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    return plat::WsaFromErrno(err);
}

} // namespace

CMessagePump::CMessagePump(CTransport& transport, std::shared_ptr<CEventBuffer> buffer)
    : m_transport(transport), m_buffer(std::move(buffer)), m_receiveBuffer(kReceiveBufferSize)
{
}

CMessagePump::~CMessagePump()
{
    if (m_thread.joinable()) {
        PostQuit();
        m_thread.join();
    }
    {
        std::lock_guard lock(m_mapMutex);
        m_map.clear();
    }
    if (m_epoll >= 0) ::close(m_epoll);
    if (m_commandFd >= 0) ::close(m_commandFd);
}

bool CMessagePump::Start()
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_commandFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll >= 0 && m_commandFd >= 0) {
        try {
            {
                std::lock_guard lock(m_commandMutex);
                m_running = true;
            }
            m_thread = std::thread([this] {
                SetCurrentThreadName(u"TransportPump");
                MainProc();
            });
            return true;
        } catch (const std::exception&) {
            std::lock_guard lock(m_commandMutex);
            m_running = false;
        }
    }
    LogGlobal(qxlog::Error(), u"MainProc: Failed to InitMessageWindow.");
    return false;
}

bool CMessagePump::IsRunning() const
{
    std::lock_guard lock(m_commandMutex);
    return m_running;
}

void CMessagePump::Join()
{
    if (m_thread.joinable()) m_thread.join();
}

bool CMessagePump::Post(Command command)
{
    {
        std::lock_guard lock(m_commandMutex);
        if (!m_running) {
            plat::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return false;
        }
        if (command.kind != CommandKind::Quit) Hooks().commandsPosted.Increment();
        m_commands.push_back(std::move(command));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_commandFd, &one, sizeof one);
    return true;
}

bool CMessagePump::PostCloseAll() { return Post({CommandKind::CloseAll}); }

bool CMessagePump::PostDisconnect(SOCKET sock, bool fromSend)
{
    return Post({CommandKind::Disconnect, sock, fromSend});
}

bool CMessagePump::PostQuit() { return Post({CommandKind::Quit}); }

DWORD CMessagePump::AddSocket(std::shared_ptr<CConn> conn)
{
    auto done = std::make_shared<std::promise<DWORD>>();
    auto result = done->get_future();
    if (!Post({CommandKind::AddSocket, conn->GetSocket(), false, std::move(conn), done})) return plat::GetLastError();
    return result.get();
}

bool CMessagePump::PostRemoveSocket(SOCKET sock) { return Post({CommandKind::RemoveSocket, sock}); }

void CMessagePump::RemoveSocket(SOCKET sock)
{
    auto done = std::make_shared<std::promise<DWORD>>();
    auto result = done->get_future();
    if (Post({CommandKind::RemoveSocket, sock, false, nullptr, done})) result.wait();
}

std::shared_ptr<CConn> CMessagePump::Find(SOCKET sock) const
{
    std::lock_guard lock(m_mapMutex);
    auto it = m_map.find(sock);
    return it == m_map.end() ? nullptr : it->second;
}

void CMessagePump::ForgetListenSocket(int fd) noexcept
{
    if (m_epoll >= 0) ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
}

void CMessagePump::MainProc()
{
    try {
        Loop();
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e);
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr);
    }
    std::deque<Command> left;
    {
        std::lock_guard lock(m_commandMutex);
        m_running = false;
        left.swap(m_commands);
    }
    for (auto& command : left) {
        if (command.done) command.done->set_value(ERROR_INVALID_WINDOW_HANDLE);
        if (command.kind != CommandKind::Quit) Hooks().commandsRun.Increment();
    }
}

void CMessagePump::Loop()
{
    if (m_transport.started && m_transport.listening) {
        std::lock_guard lock(m_transport.ListenMutex());
        if (m_transport.listenSocket) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = m_transport.listenHandle;
            if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_transport.listenSocket->Get(), &ev) != 0) {
                const DWORD err = plat::WsaFromErrno(errno);
                LogGlobal(qxlog::Error(), u"MainProc: WSAAsyncSelect failed err = {0:%d} (0x{1:%x})", err, err);
            }
        }
    }

    bool paused = false;
    for (;;) {
        const bool full = m_buffer->IsFull();
        if (full && !paused) Hooks().readingPaused.Increment();
        paused = full;
        pollfd fds[2] = {{m_commandFd, POLLIN, 0}, {paused ? m_buffer->RoomDescriptor() : m_epoll, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            LogOSError(QX_HERE, plat::Win32FromErrno(errno), u"Networking queue failure when calling GetMessage");
            return;
        }
        if (fds[0].revents != 0 && !RunCommands()) {
            LogGlobal(qxlog::Info(), u"Networking queue received quit message.");
            return;
        }
        if (paused) {
            if (fds[1].revents != 0) m_buffer->TakeRoomSignal();
            continue;
        }
        if (fds[1].revents == 0) continue;
        epoll_event events[kEventsPerWait];
        const int n = ::epoll_wait(m_epoll, events, kEventsPerWait, 0);
        for (int i = 0; i < n; ++i) {
            if (m_buffer->IsFull()) break;
            try {
                Dispatch(events[i].events, events[i].data.u64);
            } catch (const std::exception& e) {
                LogCaughtException(QX_HERE, &e);
            } catch (...) {
                LogCaughtException(QX_HERE, nullptr);
            }
        }
    }
}

bool CMessagePump::RunCommands()
{
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(m_commandFd, &value, sizeof value);
    for (;;) {
        Command command;
        {
            std::lock_guard lock(m_commandMutex);
            if (m_commands.empty()) return true;
            command = std::move(m_commands.front());
            m_commands.pop_front();
        }
        if (command.kind == CommandKind::Quit) return false;
        bool done = false;
        try {
            RunCommand(command);
            done = true;
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e);
        } catch (...) {
            LogCaughtException(QX_HERE, nullptr);
        }
        if (!done && command.done) {
            try {
                command.done->set_value(ERROR_GEN_FAILURE);
            } catch (const std::future_error&) { // the command had answered before it failed
            }
        }
        Hooks().commandsRun.Increment();
    }
}

void CMessagePump::RunCommand(Command& command)
{
    switch (command.kind) {
    case CommandKind::CloseAll: CloseAll(); break;
    case CommandKind::Disconnect:
        LogGlobal(qxlog::Info(), u"Received notification that socket {0:%i} is disconnected.", command.sock);
        OnDisconnect(command.sock);
        break;
    case CommandKind::AddSocket: AddConnection(command); break;
    case CommandKind::RemoveSocket: {
        std::shared_ptr<CConn> conn;
        {
            std::lock_guard lock(m_mapMutex);
            if (auto it = m_map.find(command.sock); it != m_map.end()) {
                conn = std::move(it->second);
                m_map.erase(it);
            }
        }
        if (conn && !conn->IsDatagram()) Unregister(*conn);
        // The entry's share of the socket goes before the waiter hears of it.
        conn.reset();
        if (command.done) command.done->set_value(0);
        break;
    }
    case CommandKind::Quit: break;
    }
}

void CMessagePump::CloseAll()
{
    LogGlobal(qxlog::Info(), u"Closing all connections.");
    std::map<SOCKET, std::shared_ptr<CConn>> all;
    {
        std::lock_guard lock(m_mapMutex);
        all.swap(m_map);
    }
    for (auto& [sock, conn] : all) {
        if (!conn || !conn->IsOpen()) continue;
        if (conn->IsDatagram()) {
            CloseDatagram(conn);
            continue;
        }
        Unregister(*conn);
        conn->Disconnect(true, false, m_buffer.get());
        m_buffer->AddDisconnectEvent(sock);
        conn->CompleteDisconnect();
    }
}

void CMessagePump::OnDisconnect(SOCKET sock)
{
    std::shared_ptr<CConn> conn = Find(sock);
    // A connection already on its way out gives no second disconnect event.
    if (!conn || !conn->IsOpen()) return;
    if (conn->IsDatagram()) {
        {
            std::lock_guard lock(m_mapMutex);
            m_map.erase(sock);
        }
        CloseDatagram(conn);
        return;
    }
    Unregister(*conn);
    conn->Disconnect(true, false, m_buffer.get());
    m_buffer->AddDisconnectEvent(sock);
    conn->CompleteDisconnect();
    std::lock_guard lock(m_mapMutex);
    m_map.erase(sock);
}

void CMessagePump::CloseDatagram(std::shared_ptr<CConn>& conn)
{
    const SOCKET sock = conn->GetSocket();
    conn.reset();
    // The listener never waits for this thread, so joining it here is safe.
    m_transport.StopUdpListener(sock);
    m_buffer->AddDisconnectEvent(sock);
}

void CMessagePump::AddConnection(Command& command)
{
    CConn& conn = *command.conn;
    {
        std::lock_guard lock(m_mapMutex);
        m_map[conn.GetSocket()] = command.conn;
    }
    if (conn.IsDatagram()) {
        command.done->set_value(0);
        return;
    }
    const DWORD err = Register(conn);
    if (err != 0) {
        LogOSError(QX_HERE, err, u"Call to WSAAsyncSelect failed for socket {0:%d}.", conn.GetSocket());
        std::lock_guard lock(m_mapMutex);
        m_map.erase(conn.GetSocket());
    }
    command.done->set_value(err);
}

DWORD CMessagePump::Register(CConn& conn)
{
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = conn.GetSocket();
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, conn.Descriptor(), &ev) != 0) return plat::WsaFromErrno(errno);
    return 0;
}

void CMessagePump::Unregister(const CConn& conn) noexcept
{
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, conn.Descriptor(), nullptr);
}

void CMessagePump::Dispatch(std::uint32_t events, SOCKET sock)
{
    bool isListenSocket = false;
    {
        std::lock_guard lock(m_transport.ListenMutex());
        isListenSocket = sock == m_transport.listenHandle;
        // Closed by shut-down after this notification was collected.
        if (isListenSocket && !m_transport.listenSocket) return;
        if (isListenSocket && (events & EPOLLERR) != 0) {
            const DWORD err = SocketError(m_transport.listenSocket->Get());
            ForgetListenSocket(m_transport.listenSocket->Get());
            m_transport.listenSocket.reset();
            LogGlobal(qxlog::Error(),
                      u"MessageWndProc (WM_SOCKETEVENT): Listen Socket error {0:%d} on socket {1:%d} - panic and exit",
                      err, sock);
            return;
        }
    }
    if (isListenSocket) {
        ProcessSocketAcceptEvent(sock);
        return;
    }

    std::shared_ptr<CConn> conn = Find(sock);
    if (!conn) {
        LogGlobal(qxlog::Error(), u"ProcessSocketReadEvent was passed Socket={0:%i}, which is not in the socket map.",
                  sock);
        return;
    }
    int readError = 0;
    if ((events & EPOLLERR) != 0) {
        const DWORD err = SocketError(conn->Descriptor());
        // What arrived before the error is still the peer's.
        if (Drain(conn, true, readError) == ReadEnd::Closed) return;
        if (err == WSAECONNABORTED && ++m_abortedCount > 1999) {
            LogGlobal(qxlog::Debug(),
                      u"MessageWndProc (WM_SOCKETEVENT): Socket error {0:%d} on socket {1:%d}(total {2:%d})", err, sock,
                      m_abortedCount);
            m_abortedCount = 0;
        }
        LogGlobal(qxlog::Warn(), u"The network socket {0:%i} received an error of {1:%i} and will be disconnected.", sock,
                  err);
        OnDisconnect(sock);
    } else if ((events & (EPOLLRDHUP | EPOLLHUP)) != 0) {
        // The peer's last frames go into the queue before its disconnect event.
        const ReadEnd end = Drain(conn, true, readError);
        if (end == ReadEnd::Closed || end == ReadEnd::Full) return;
        LogGlobal(qxlog::Info(), u"Winsock notified us that socket {0:%i} is closed.", sock);
        OnDisconnect(sock);
    } else if ((events & EPOLLIN) != 0) {
        ProcessSocketReadEvent(conn);
    }
}

void CMessagePump::ProcessSocketReadEvent(const std::shared_ptr<CConn>& conn)
{
    if (!m_transport.started) return;
    int err = 0;
    switch (Drain(conn, false, err)) {
    case ReadEnd::Error: {
        const DWORD wsa = plat::WsaFromErrno(err);
        // The close notification follows these.
        if (wsa == WSAENOTSOCK || wsa == WSAECONNABORTED || wsa == WSAECONNRESET) return;
        if (wsa != 0) LogOSError(QX_HERE, wsa, u"Call to recv failed; closing socket");
        OnDisconnect(conn->GetSocket());
        return;
    }
    case ReadEnd::Eof:
        LogGlobal(qxlog::Error(), u"ProcessSocketReadEvent -> Zero byte read");
        return;
    default: return;
    }
}

CMessagePump::ReadEnd CMessagePump::Drain(const std::shared_ptr<CConn>& conn, bool toTheEnd, int& error)
{
    const SOCKET sock = conn->GetSocket();
    const auto deliver = [&](ReceivedFrame&& frame) {
        m_buffer->AddMessageEvent(sock, frame.msgType, static_cast<std::int32_t>(frame.length), std::move(frame.body));
    };
    for (int reads = 0; toTheEnd || reads < kReadsPerNotification; ++reads) {
        if (m_buffer->IsFull()) return ReadEnd::Full;
        const ssize_t n = ::recv(conn->Descriptor(), m_receiveBuffer.data(), m_receiveBuffer.size(), MSG_DONTWAIT);
        if (n == 0) return ReadEnd::Eof;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadEnd::Again;
            error = errno;
            return ReadEnd::Error;
        }
        const AssembleResult result =
            AssembleFrames(conn->Pending(), m_receiveBuffer.data(), static_cast<std::size_t>(n), deliver);
        if (!result.ok) {
            LogGlobal(qxlog::Error(), u"Closing Socket={0:%i}, since its last message specified a size greater than 2M.",
                      sock);
            OnDisconnect(sock);
            return ReadEnd::Closed;
        }
    }
    return ReadEnd::Budget;
}

void CMessagePump::ProcessSocketAcceptEvent(SOCKET sock)
{
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    int fd = -1;
    {
        std::lock_guard lock(m_transport.ListenMutex());
        if (!m_transport.listenSocket || sock != m_transport.listenHandle) {
            LogGlobal(qxlog::Error(), u"ProcessSocketAcceptEvent -> not gListenSock in ProcessSocketAcceptEvent: {0:%d}",
                      sock);
            return;
        }
        fd = ::accept4(m_transport.listenSocket->Get(), reinterpret_cast<sockaddr*>(&peer), &peerLen,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        const DWORD err = plat::WsaFromErrno(errno);
        LogGlobal(qxlog::Warn(), u"WSAAccept returned INVALID_SOCKET, err = {0:%d} (0x{1:%x})", err, err);
        return;
    }
    auto descriptor = std::make_shared<CSocketDescriptor>(fd);
    const std::u16string peerText = PeerAddressText(reinterpret_cast<const sockaddr*>(&peer));
    if (!m_transport.started) {
        LogGlobal(qxlog::Warn(), u"Rejected connection attempt from {0:%s} since the network layer is not initialized.",
                  peerText);
        return;
    }
    if (!m_transport.enabled) {
        LogGlobal(qxlog::Warn(), u"Rejected connection attempt from {0:%s} since the network layer is disabled.",
                  peerText);
        return;
    }
    SetKeepAlives(fd);
    const SOCKET handle = NextSocketHandle();
    auto conn = std::make_shared<CConn>(handle, std::move(descriptor));
    {
        std::lock_guard lock(m_mapMutex);
        m_map[handle] = conn;
    }
    const DWORD err = Register(*conn);
    if (err != 0) {
        LogGlobal(qxlog::Warn(),
                  u"WSAAsyncSelect failed for connection from {0:%s} on socket {1:%d} with error = {2:%d} (0x{3:%x}); "
                  u"closing socket.",
                  peerText, handle, err, err);
        conn->Disconnect(false, false, m_buffer.get());
        std::lock_guard lock(m_mapMutex);
        m_map.erase(handle);
        return;
    }
    LogGlobal(qxlog::Info(), u"Successfully accepted connection from {0:%s} on socket {1:%d}", peerText, handle);
}

} // namespace pelluvin
