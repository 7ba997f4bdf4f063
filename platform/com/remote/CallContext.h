#pragma once
// What a served method may ask about its call, and how long a caller waits.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "platform/base/WinTypes.h"

namespace plat {

// The call a worker thread of the remoting layer is serving.
struct RemoteCallContext {
    uid_t uid = 0;         // the peer's, from SO_PEERCRED when it connected
    gid_t gid = 0;
    pid_t pid = 0;
    std::uint64_t connection = 0; // the connection's id in this process
    std::stop_token stop;  // set when the caller gave up (deadline, cancel, gone)
    uid_t serverUid = 0;   // this process's effective uid

    // Root, or the user this server runs as.
    bool IsAdministrator() const noexcept { return uid == 0 || uid == serverUid; }
};

// RPC_E_CALL_COMPLETE-like: E_UNEXPECTED when the calling thread is not serving a
// call from another process (or context is null); S_OK otherwise.
HRESULT CoGetCallContext(RemoteCallContext* context);

// How long calls made from this thread wait for their answer while the scope
// lives (scopes nest; the innermost holds). Without one a call waits 10 s; a call
// past its deadline gives RPC_E_TIMEOUT and is cancelled at the server.
class CCallDeadline {
public:
    explicit CCallDeadline(std::chrono::milliseconds wait) noexcept;
    ~CCallDeadline();
    CCallDeadline(const CCallDeadline&) = delete;
    CCallDeadline& operator=(const CCallDeadline&) = delete;

    // The wait of calls made now from the calling thread.
    static std::chrono::milliseconds Current() noexcept;

private:
    std::chrono::milliseconds m_previous;
};

inline constexpr std::chrono::milliseconds kDefaultCallDeadline{10000};

// Calls made from this thread while the scope lives end with RPC_E_CALL_CANCELED
// as soon as the token is set (as CoCancelCall ends a thread's call); the call is
// cancelled at the server, whose stop token is set. Scopes nest; the innermost holds.
class CCallCancel {
public:
    explicit CCallCancel(std::stop_token token) noexcept;
    ~CCallCancel();
    CCallCancel(const CCallCancel&) = delete;
    CCallCancel& operator=(const CCallCancel&) = delete;

    // The token of calls made now from the calling thread (none outside a scope).
    static std::stop_token Current() noexcept;

private:
    std::stop_token m_previous;
};

// Calls onClosed once, on a worker of the remoting layer, when the connection
// of the call being served closes (its peer ended, dropped it, or the layer
// closed it), as a dead client's references go: what the peer gave on it can
// go with it. When the connection has closed already, onClosed runs at once on
// this thread. E_UNEXPECTED outside a served call. onClosed must not block.
HRESULT CoAdviseConnectionClosed(std::function<void()> onClosed);

} // namespace plat
