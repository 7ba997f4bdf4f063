#pragma once
// The transport: length-framed messages between the service and its server over
// TCP and UDP, as a flat set of CS functions.
//
// A frame is an 8-byte header (message type, signed 32-bit; body length, 32-bit;
// both little-endian) followed by the body. A received frame whose length field
// is above kMaxFrameBody closes its connection. Received frames and closed
// connections become events that the caller drains by polling CSGetNextEvent;
// one thread of the library (started by CSStartup, joined by CSShutdown) reads
// every socket and does every change to the set of connections.
//
// The link is plain and unauthenticated: the transport frames what its peer
// sends and decides nothing about it.
//
// Connection handles are opaque: a process-wide counter hands them out, never
// 0, never INVALID_SOCKET and never twice.
#include <atomic>
#include <cstdint>
#include <string>

#include "common/LoggerManager.h"

using SOCKET = std::uint64_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};

enum CSRESULT : std::int32_t {
    CS_SUCCESS = 0,
    CS_TRANSPORT_ERROR = 1,
    CS_LAYER_SHUTDOWN = 2,
    CS_NOT_CONNECTED = 3,
    CS_TIMEOUT = 4,
    CS_INSUFFICIENT_BUFFER = 5,
    CS_NOT_ACCEPTING = 6,
    CS_UNKNOWN_CONNECTION = 7,
    CS_BAD_QUEUE_INDEX = 9,
    CS_EMPTY_MESSAGE = 10,
    CS_NO_EVENT = 12,
};

// The result of CSConnect and CSSend: a CSRESULT and the Winsock error beside it
// (0 when there is none).
class CSResultClass {
public:
    CSResultClass(std::int32_t result, std::int32_t socketError) noexcept : m_result(result), m_socketError(socketError)
    {
    }
    std::int32_t GetResult() const noexcept { return m_result; }
    std::int32_t GetSocketError() const noexcept { return m_socketError; }
    bool operator==(const CSResultClass&) const = default;

private:
    std::int32_t m_result;
    std::int32_t m_socketError;
};

// Kinds of _CSEVENT. The library never queues CS_EVENT_CONNECTED.
inline constexpr std::int32_t CS_EVENT_CONNECTED = 0;
inline constexpr std::int32_t CS_EVENT_DISCONNECTED = 1;
inline constexpr std::int32_t CS_EVENT_MESSAGE = 2;

// One event taken by CSGetNextEvent. The payload (null for other kinds and for a
// frame of length 0) was allocated by the library; it belongs to this record
// until CSFreeEvent.
struct _CSEVENT {
    std::int32_t kind = 0;
    SOCKET socket = 0;
    std::int32_t msgType = 0;
    std::int32_t length = 0;
    std::uint8_t* payload = nullptr;
    // Set only on the UDP listener's own time-up event, never by anything received,
    // so that a handler can tell it from a datagram of the same type.
    bool listenerTimeUp = false;
};

// The UDP listener's record, owned by the caller and shared with the listener
// thread; the caller stops the listener (CSStartUDPListenThread again, CSShutdown)
// before the record goes.
enum : std::int32_t { UDP_LISTEN_ASKED = 0, UDP_LISTEN_RENEW = 1, UDP_LISTEN_DONE = 2, UDP_LISTEN_WAITING = 3 };
struct UDPLISTENDATA {
    std::atomic<bool> keepRunning{false};
    std::atomic<std::int32_t> waitSeconds{0}; // 0 means 300
    std::atomic<std::int32_t> state{UDP_LISTEN_ASKED};
    std::atomic<std::int32_t> timeUpMsgType{0};
};

// The largest body a frame may carry, both ways.
inline constexpr std::uint32_t kMaxFrameBody = 0x200000;
inline constexpr std::size_t kFrameHeaderSize = 8;
// A datagram (header and body) is at most this long.
inline constexpr std::size_t kMaxDatagram = 1500;

// Client mode: outgoing connections only.
CSRESULT CSStartup();
// With a non-zero port also listening mode: incoming connections on that port
// are accepted from anyone. Built for completeness; the service never asks for it.
CSRESULT CSStartup(std::int32_t port);
void CSShutdown();
void CSInitLogging(_EKestrovaModule module);

// Around a suspend: asleep, every connection is closed and reported, CSConnect
// answers CS_NOT_ACCEPTING and listening mode refuses connections.
void CSOnSleep();
void CSOnWake();

// The start-up failure's code while one is recorded, else the calling thread's
// last Winsock error.
std::int32_t CSGetLastTransportError();

// The host name (nameSize characters with the terminator) and its IPv4 address
// (addressCount characters with the terminator). A name that resolves to loopback
// only gives the machine's first other IPv4 address.
CSRESULT CSGetMyNameAndIP(char16_t* name, int nameSize, char16_t* address, int addressCount);

CSRESULT CSSetUDPPort(std::uint16_t port);
CSRESULT CSGetUDPPort(std::uint32_t* port);
// The running UDP listener's socket, else INVALID_SOCKET.
CSRESULT CSGetClientListenSocket(SOCKET* sock);
// Starts the UDP listener on the UDP port (5601 when 0), after stopping and
// joining one that runs. Datagrams become message events of its socket; its
// countdown is steered through the record. Listening mode does nothing.
CSRESULT CSStartUDPListenThread(UDPLISTENDATA* data);
// Stops the UDP listener whose socket is given and waits for its thread, so that
// its caller may let the record go; another listener (or none) is left alone.
void CSStopUDPListenThread(SOCKET sock);

// Connects (waiting at most the connect time-out; CSShutdown cuts the wait short)
// and writes the new connection's handle.
CSResultClass CSConnect(const char* host, std::int32_t port, SOCKET* sock);
// Closes the connection on the library's thread; one disconnect event follows.
void CSDisconnect(SOCKET sock);
// Sends one frame. One sender at a time per connection; a full socket is waited
// on up to the send pause. A frame left partly unsent closes the connection.
CSResultClass CSSend(SOCKET sock, std::int32_t msgType, std::int32_t length, const void* body);
// Waits until the peer's machine has acknowledged every byte sent on the
// connection (the system's send queue is empty): CS_SUCCESS then; CS_NOT_CONNECTED
// when the connection ends first; CS_TIMEOUT when nothing more was acknowledged for
// the transport's acknowledgement wait; CS_LAYER_SHUTDOWN when shut-down cut it
// short. The protocol has no acknowledgement of its own: this one says only that
// the bytes reached the peer's machine, not that its program read them.
CSRESULT CSWaitForAcknowledgement(SOCKET sock);
// One datagram to a dotted IPv4 address; broadcast allowed when the address
// begins with "255".
CSRESULT CSSendUDP(std::uint16_t port, const char* address, std::int32_t msgType, std::int32_t length,
                   const unsigned char* body);

// The dotted local IPv4 address of a connection.
CSRESULT CSGetLocalAddress(SOCKET sock, std::string* dottedAddress);

CSRESULT CSGetNextEvent(std::int32_t queueIndex, _CSEVENT* event);
// Waits at most the time given (kWaitWithoutLimit: no limit) for an event to be
// queued: CS_SUCCESS when one waits, CS_NO_EVENT after the time or when a
// lingering socket falls due (the next CSGetNextEvent closes it),
// CS_LAYER_SHUTDOWN once the queue is stopped.
inline constexpr std::uint32_t kWaitWithoutLimit = 0xFFFFFFFFu;
CSRESULT CSWaitForEvent(std::int32_t queueIndex, std::uint32_t milliseconds);
void CSFreeEvent(_CSEVENT* event);
// Stops the event queue for good (until the next start-up): later events are
// dropped and CSGetNextEvent answers CS_LAYER_SHUTDOWN.
void CSStopEventPump();
