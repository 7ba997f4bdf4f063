#pragma once
// The UDP listener: one thread that turns each well-framed datagram on its socket
// into a message event and counts down the time the caller gave it. It owns its
// socket, its thread and a stop signal; Stop wakes it at once and joins it, so a
// listener never outlives its owner and two never run.
#include <atomic>
#include <memory>
#include <thread>

#include "pelluvin/Conn.h"
#include "pelluvin/EventBuffer.h"
#include "pelluvin/Pelluvin.h"
#include "platform/base/WinTypes.h"

namespace pelluvin {

class CTransport;

class CUdpListener {
public:
    CUdpListener(CTransport& transport, std::shared_ptr<CEventBuffer> buffer);
    ~CUdpListener();
    CUdpListener(const CUdpListener&) = delete;
    CUdpListener& operator=(const CUdpListener&) = delete;

    SOCKET GetSocket() const noexcept { return m_socket; }
    const std::shared_ptr<CSocketDescriptor>& Descriptor() const noexcept { return m_descriptor; }

    // Opens the socket and binds it to the transport's bind address: 0, or the
    // Winsock error.
    DWORD Open(std::uint16_t port);
    // The record must outlive the thread (Stop, or the destructor).
    void Start(UDPLISTENDATA* data);
    void Stop() noexcept;
    // The thread has finished and closed its share of the socket.
    bool HasEnded() const noexcept { return m_ended; }

private:
    void ClientListenProc(UDPLISTENDATA* data) noexcept;
    void Run(UDPLISTENDATA& data);
    // False when the loop must end.
    bool ReceiveOne(UDPLISTENDATA& data);

    CTransport& m_transport;
    const std::shared_ptr<CEventBuffer> m_buffer;
    const SOCKET m_socket;
    // Null once the listener has closed it (the socket map may still hold it).
    std::shared_ptr<CSocketDescriptor> m_descriptor;
    int m_stopFd = -1;
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

} // namespace pelluvin
