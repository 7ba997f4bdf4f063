#pragma once
// The queue of received events that the caller drains by polling, and the
// sockets that linger between their shut-down and their close.
//
// The library's reading thread adds; the caller's polling thread takes and, while
// taking, closes lingering sockets whose time has come. Above the queue limits
// the buffer counts as full: the reading thread then stops reading sockets and
// waits on RoomDescriptor(), which the buffer signals once a take brings it back
// under the limits (or it is stopped). Nothing is dropped for being full.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "pelluvin/Conn.h"
#include "pelluvin/Pelluvin.h"
#include "platform/base/Clock.h"

namespace pelluvin {

class CEventBuffer {
public:
    struct Limits {
        std::int32_t maxEvents = 2500;
        std::uint64_t maxBytes = 64ull << 20;
        std::uint32_t lingerSeconds = 120;
    };

    // Raises CQuorlanException when its descriptor cannot be made.
    CEventBuffer(const plat::IClock& clock, Limits limits);
    virtual ~CEventBuffer();
    CEventBuffer(const CEventBuffer&) = delete;
    CEventBuffer& operator=(const CEventBuffer&) = delete;

    // Take ownership of the payload; dropped once the buffer is stopped.
    void AddMessageEvent(SOCKET sock, std::int32_t msgType, std::int32_t length,
                         std::unique_ptr<std::uint8_t[]> payload, bool listenerTimeUp = false);
    void AddDisconnectEvent(SOCKET sock);
    // The socket (already shut down) is closed by the first take lingerSeconds
    // or more from now, or when the buffer is destroyed.
    void AddClosedSocket(std::shared_ptr<CSocketDescriptor> socket);

    CSRESULT GetNextEvent(std::int32_t queueIndex, _CSEVENT* event);
    // Until an event waits, the buffer stops, the time given (on the clock; none
    // waits without limit) has passed or the oldest lingering socket is due, so
    // that the caller's next take closes it (CS_NO_EVENT then).
    CSRESULT WaitForEvent(std::int32_t queueIndex, std::optional<std::chrono::milliseconds> timeout);

    void Stop();
    bool IsStopped() const noexcept;

    // Above a limit and not stopped. When it answers true the room descriptor
    // will be signalled once that changes.
    bool IsFull();
    int RoomDescriptor() const noexcept { return m_roomFd; }
    // Clears the room descriptor's signal.
    void TakeRoomSignal() noexcept;

    std::int32_t QueuedCount() const;
    std::size_t LingeringCount() const;

private:
    struct Event {
        std::int32_t kind;
        SOCKET sock;
        std::int32_t msgType;
        std::int32_t length;
        std::unique_ptr<std::uint8_t[]> payload;
        bool listenerTimeUp = false;
    };
    struct Lingering {
        std::shared_ptr<CSocketDescriptor> socket;
        std::int64_t since;
    };

    void Add(std::unique_ptr<Event> event);
    bool IsFullLocked() const noexcept;
    void SignalRoomLocked() noexcept;

    const plat::IClock& m_clock;
    const Limits m_limits;
    mutable std::mutex m_mutex;
    std::condition_variable m_added;
    std::deque<std::unique_ptr<Event>> m_queue;
    std::int32_t m_queued = 0;
    std::uint64_t m_queuedBytes = 0;
    std::deque<Lingering> m_lingering;
    // Raised by each lingering socket added, so that a waiter sets its deadline anew.
    std::uint64_t m_lingeringAdded = 0;
    bool m_stopped = false;
    bool m_roomWanted = false;
    std::uint32_t m_takenSinceReport = 0;
    int m_roomFd = -1;

    friend struct EventBufferTestAccess;
};

} // namespace pelluvin
