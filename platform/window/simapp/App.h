#pragma once
// Runs a described application on the simulated desktop: its window, controls
// and menu, its dialogs, and its message loop. Returns the exit code.
#include <cstdio>

#include "platform/window/simapp/Description.h"

namespace plat::window::simapp {

// `ready` (may be null) gets the main window's handle, "0x%08x\n", once the
// application takes messages.
int RunApp(const Description& description, std::FILE* ready);

// The dialogs' controls.
inline constexpr int kFileNameId = 1152;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

} // namespace plat::window::simapp
