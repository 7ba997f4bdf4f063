#pragma once
// How long a test waits for what another thread or process does (a count
// reached, a line written, a program ended) before it calls the wait a hang.
// It guards against a hang and measures nothing: a passing test waits only as
// long as the event takes, and the slowest build (a sanitizer's) on a loaded
// two-core machine stays far below it. It is shorter than CTest's time-out of one
// test case (cmake/Kestrova.cmake), so a hang fails with the wait's own message.
#include <chrono>

namespace plat::testing {

inline constexpr std::chrono::milliseconds kHangGuard = std::chrono::minutes(2);

} // namespace plat::testing
