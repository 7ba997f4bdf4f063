#pragma once
// The library's process-wide state: one CTransport per start-up, published while
// started. Every export takes its own reference to the current one, so a call
// that overlaps CSShutdown works on a transport that stays whole until it returns.
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "pelluvin/Conn.h"
#include "pelluvin/EventBuffer.h"
#include "pelluvin/Pelluvin.h"
#include "pelluvin/TransportOptions.h"

namespace pelluvin {

class CMessagePump;
class CUdpListener;

class CTransport {
public:
    explicit CTransport(const TransportOptions& options);
    ~CTransport();
    CTransport(const CTransport&) = delete;
    CTransport& operator=(const CTransport&) = delete;

    const TransportOptions& Options() const noexcept { return m_options; }
    const plat::IClock& GetClock() const noexcept { return *m_clock; }

    std::atomic<bool> started{false};
    std::atomic<bool> enabled{false};
    std::atomic<bool> listening{false};

    // Null once shut-down has let go of it.
    std::shared_ptr<CEventBuffer> EventBuffer() const;
    std::shared_ptr<CEventBuffer> DetachEventBuffer();

    // Never null; its thread runs from StartPump until StopPump (or its failure).
    CMessagePump* Pump() const noexcept { return m_pump.get(); }
    void StartPump();
    void StopPump();

    // Signalled when shut-down begins, so that connects under way give up.
    int StopDescriptor() const noexcept { return m_stopFd; }
    void SignalStop() noexcept;

    // The listening socket (listening mode only) and its handle.
    std::mutex& ListenMutex() noexcept { return m_listenMutex; }
    std::shared_ptr<CSocketDescriptor> listenSocket; // under ListenMutex
    SOCKET listenHandle = INVALID_SOCKET;              // under ListenMutex

    // The running UDP listener, if any. Installing one stops and joins the one it
    // replaces; stopping joins it (only when its socket is `onlyThis`, unless
    // that is INVALID_SOCKET). Neither waits while holding the lock.
    void InstallUdpListener(std::unique_ptr<CUdpListener> listener);
    void StopUdpListener(SOCKET onlyThis = INVALID_SOCKET);
    SOCKET UdpSocket() const;

private:
    const TransportOptions m_options;
    const plat::IClock* m_clock;
    mutable std::mutex m_bufferMutex;
    std::shared_ptr<CEventBuffer> m_buffer;
    std::unique_ptr<CMessagePump> m_pump;
    int m_stopFd = -1;
    std::mutex m_listenMutex;
    mutable std::mutex m_udpMutex;
    std::unique_ptr<CUdpListener> m_udpListener;
};

// The started transport, or null.
std::shared_ptr<CTransport> CurrentTransport();
// A handle never handed out before.
SOCKET NextSocketHandle() noexcept;

// Sets SO_KEEPALIVE, logging a failure.
void SetKeepAlives(int fd);
// The dotted IPv4 text of an address, "unknown" for null or another family.
std::u16string PeerAddressText(const sockaddr* address);

} // namespace pelluvin
