#pragma once
// One connection known to the library, and the socket descriptor it shares with
// whoever still uses it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "pelluvin/FrameAssembler.h"
#include "pelluvin/Pelluvin.h"

namespace pelluvin {

// Owns a socket descriptor and closes it when the last user lets go, so that a
// sender still inside send() never writes to a number the system handed out again.
class CSocketDescriptor {
public:
    explicit CSocketDescriptor(int fd) noexcept : m_fd(fd) {}
    ~CSocketDescriptor();
    CSocketDescriptor(const CSocketDescriptor&) = delete;
    CSocketDescriptor& operator=(const CSocketDescriptor&) = delete;
    int Get() const noexcept { return m_fd; }

private:
    int m_fd;
};

class CEventBuffer;

class CConn {
public:
    enum State : std::int32_t { Open = 0, Disconnecting = 1, Closed = 2 };

    // A datagram socket's entry is read by the UDP listener, not by the library's
    // reading thread, and closes with the listener instead of lingering.
    CConn(SOCKET sock, std::shared_ptr<CSocketDescriptor> descriptor, bool datagram = false) noexcept
        : m_socket(sock), m_descriptor(std::move(descriptor)), m_datagram(datagram)
    {
    }

    SOCKET GetSocket() const noexcept { return m_socket; }
    int Descriptor() const noexcept { return m_descriptor->Get(); }
    bool IsDatagram() const noexcept { return m_datagram; }
    bool IsOpen() const noexcept { return m_state.load() == Open; }
    State GetState() const noexcept { return m_state.load(); }

    // Pending bytes dropped, open again.
    void ClearData() noexcept;
    // A disconnecting connection becomes closed and drops its pending bytes.
    void CompleteDisconnect() noexcept;
    // Only while open: disconnecting (markDisconnecting) or closed at once. The
    // socket is shut down both ways; with closeNow (or no event buffer) it closes
    // when the last holder of this record lets go, otherwise it lingers in the
    // buffer as well.
    void Disconnect(bool markDisconnecting, bool closeNow, CEventBuffer* buffer);

    // Only the library's reading thread touches the pending bytes.
    CFrameAssembly& Pending() noexcept { return m_pending; }

    // Held by a sender for the whole frame; the descriptor stays valid meanwhile.
    std::mutex& SendMutex() noexcept { return m_sendMutex; }

private:
    const SOCKET m_socket;
    const std::shared_ptr<CSocketDescriptor> m_descriptor;
    const bool m_datagram;
    std::atomic<State> m_state{Open};
    CFrameAssembly m_pending;
    std::mutex m_sendMutex;
};

} // namespace pelluvin
