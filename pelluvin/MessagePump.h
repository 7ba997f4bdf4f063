#pragma once
// The library's own thread: it waits on one epoll set for every socket, on an
// eventfd for commands from other threads, and (while the event queue is full)
// on the queue's room signal instead of the sockets. It reads every socket, cuts
// frames, queues events, and makes every change to the set of connections;
// other threads only look connections up.
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pelluvin/Conn.h"
#include "pelluvin/EventBuffer.h"
#include "platform/base/WinTypes.h"

namespace pelluvin {

class CTransport;

class CMessagePump {
public:
    CMessagePump(CTransport& transport, std::shared_ptr<CEventBuffer> buffer);
    ~CMessagePump();
    CMessagePump(const CMessagePump&) = delete;
    CMessagePump& operator=(const CMessagePump&) = delete;

    // False (and logged) when the thread or what it waits on cannot be made.
    bool Start();
    // Until the thread has handled Quit (or failed).
    bool IsRunning() const;
    void Join();

    // Commands; false, with the thread's last error set, when the thread no
    // longer takes them.
    bool PostCloseAll();
    bool PostDisconnect(SOCKET sock, bool fromSend);
    bool PostQuit();
    // Adds the connection and its socket's registration in one step on the thread
    // and waits for that: 0, or the error that kept it out.
    DWORD AddSocket(std::shared_ptr<CConn> conn);
    // Drops a connection's entry without an event (the UDP socket's, once its
    // listener ended); the waiting form returns once the thread has done it.
    bool PostRemoveSocket(SOCKET sock);
    void RemoveSocket(SOCKET sock);

    std::shared_ptr<CConn> Find(SOCKET sock) const;
    // Stops watching the listening socket (before it is closed).
    void ForgetListenSocket(int fd) noexcept;

private:
    enum class CommandKind { CloseAll, Disconnect, AddSocket, RemoveSocket, Quit };
    struct Command {
        CommandKind kind;
        SOCKET sock = 0;
        bool fromSend = false;
        std::shared_ptr<CConn> conn{};
        std::shared_ptr<std::promise<DWORD>> done{};
    };
    enum class ReadEnd { Again, Eof, Error, Full, Budget, Closed };

    bool Post(Command command);
    void MainProc();
    void Loop();
    // False after Quit.
    bool RunCommands();
    void RunCommand(Command& command);
    void Dispatch(std::uint32_t events, SOCKET sock);

    void CloseAll();
    void OnDisconnect(SOCKET sock);
    // The UDP socket's entry, already out of the map: the entry lets go of the
    // socket, its listener is stopped (closing it) and a disconnect event queued.
    void CloseDatagram(std::shared_ptr<CConn>& conn);
    void AddConnection(Command& command);
    DWORD Register(CConn& conn);
    void Unregister(const CConn& conn) noexcept;
    void ProcessSocketReadEvent(const std::shared_ptr<CConn>& conn);
    void ProcessSocketAcceptEvent(SOCKET sock);
    void OnListenSocketError(SOCKET sock, DWORD error);
    ReadEnd Drain(const std::shared_ptr<CConn>& conn, bool toTheEnd, int& error);

    CTransport& m_transport;
    const std::shared_ptr<CEventBuffer> m_buffer;
    int m_epoll = -1;
    int m_commandFd = -1;
    std::thread m_thread;

    mutable std::mutex m_commandMutex;
    std::deque<Command> m_commands;
    bool m_running = false;

    mutable std::mutex m_mapMutex;
    std::map<SOCKET, std::shared_ptr<CConn>> m_map;

    std::vector<std::uint8_t> m_receiveBuffer;
    std::uint32_t m_abortedCount = 0;
};

} // namespace pelluvin
