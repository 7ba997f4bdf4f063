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

} // namespace plat::window::detail

namespace plat::window::testhooks {

// Forgets the display's connection and what it said, so the next call opens the
// display that DISPLAY names then (and says again what it finds).
void ResetDisplayInput();

} // namespace plat::window::testhooks
