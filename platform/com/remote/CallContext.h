#pragma once
// What a served method may ask about its call, and how long a caller waits.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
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

} // namespace plat
