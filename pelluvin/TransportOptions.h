#pragma once
// What a start-up of the transport runs with. The defaults are the product's;
// tests shorten the waits and lower the limits so that they run in milliseconds.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/AwaitableCounter.h"
#include "platform/base/Clock.h"
#include "platform/base/WinTypes.h"

namespace pelluvin {

struct TransportOptions {
    // Reads the linger times. Null: the process-wide clock.
    const plat::IClock* clock = nullptr;
    // How long CSConnect waits for the connection to stand.
    std::chrono::milliseconds connectTimeout{21000};
    // How long a send waits for room in a full socket (twenty half-second pauses).
    std::chrono::milliseconds sendPause{10000};
    // How long a wait for the peer's acknowledgement goes on while nothing more
    // is acknowledged (on the clock above).
    std::chrono::milliseconds acknowledgementWait{5000};
    // A shut-down socket is closed by the first poll this long after its shut-down.
    std::uint32_t lingerSeconds = 120;
    // Above either limit the library stops reading sockets until the queue drains.
    std::int32_t maxQueuedEvents = 2500;
    std::uint64_t maxQueuedBytes = 64ull << 20;
    // Listening mode and the UDP listener bind this IPv4 address ("0.0.0.0": every
    // local address).
    std::string bindAddress = "0.0.0.0";
    // One wait of the UDP listener; each takes 2 seconds off its countdown whatever
    // it lasted.
    std::chrono::milliseconds udpWaitStep{2000};
    // For tests: called on the UDP listener's thread after each of its waits with
    // their number so far, so that a test can steer the record at a known point.
    std::function<void(std::uint64_t)> udpAfterWait;
    // For tests: called by a wait for the peer's acknowledgement each time it
    // looked at the send queue and is about to wait again.
    std::function<void()> acknowledgementBeforeWait;
};

// Takes effect at the next start-up.
void SetTransportOptions(const TransportOptions& options);
TransportOptions GetTransportOptions();

// For tests, which must know that the library's thread got somewhere before
// they look (counters only ever rise).
struct TransportHooks {
    plat::AwaitableCounter eventsQueued;   // an event entered the queue
    plat::AwaitableCounter commandsPosted; // a command joined the thread's queue
    plat::AwaitableCounter commandsRun;    // the thread finished (or dropped) one, in order
    plat::AwaitableCounter readingPaused;  // the thread stopped reading for a full queue
    plat::AwaitableCounter connectWaits;   // a connect began to wait for its answer
    plat::AwaitableCounter udpListenersEnded; // a UDP listener thread finished
    plat::AwaitableCounter eventWaits;      // a wait for an event began to block
    plat::AwaitableCounter timedEventWaits; // ... of those, one with a deadline
    plat::AwaitableCounter lingeringClosed; // a take closed a lingering socket
};
TransportHooks& Hooks();
// The next start-up fails as if the Winsock start call had returned the code.
void FailNextWinsockStartup(DWORD code);

} // namespace pelluvin
