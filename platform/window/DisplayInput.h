#pragma once
// The input of the session's display itself, beside the simulated desktop's:
// where the process has an X display (DISPLAY), the X server's screen-saver
// extension says how long ago a person last used its keyboard or pointer. The X
// libraries (libxcb and its screen-saver binding) are loaded at the first call,
// so a program without a display needs neither them nor a server; a display
// that goes away ends nothing but this answer.
#include <cstdint>

namespace plat::window::detail {

// The tick (milliseconds since boot, as the desktop's own last-input tick) of the
// display's last input; false without a display, or with one that cannot say (no
// library, no connection, no extension, a connection lost), said once in the
// platform log. The tick only moves forward, and only for input: the time the
// answer took never moves it.
bool DisplayLastInputTick(std::uint64_t* tickMs);

// The rule that tick follows, for one answer of the server: `before` and `after`
// are this process's ticks around the question, `idle` the milliseconds since
// input that the server answered, `last` the tick given so far (null before the
// first answer). The input lies between `before - idle` and `after - idle`; the
// latest of them is given, and a later answer moves the tick only when its
// input must be newer than that, beyond the milliseconds each side rounds away.
std::uint64_t NextDisplayInputTick(const std::uint64_t* last, std::uint64_t before, std::uint64_t after,
                                   std::uint64_t idle);

} // namespace plat::window::detail

namespace plat::window::testhooks {

// Forgets the display's connection and what it said, so the next call opens the
// display that DISPLAY names then (and says again what it finds).
void ResetDisplayInput();

} // namespace plat::window::testhooks
