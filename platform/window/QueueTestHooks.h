#pragma once
// For tests: the wait of a sender for a pump that does not take its connection,
// seen as it begins.
#include <cstdint>

#include "platform/base/WinTypes.h"

namespace plat::window::testhooks {

// Called on the sender's thread when its connect finds the pump's listen backlog
// full, before it waits for room: the pump's process, the time and the deadline
// the wait ends at (milliseconds of the monotonic clock).
using ConnectWaitObserver = void (*)(DWORD processId, std::uint64_t nowMs, std::uint64_t deadlineMs);
// nullptr: none.
void SetConnectWaitObserver(ConnectWaitObserver observer);

} // namespace plat::window::testhooks
