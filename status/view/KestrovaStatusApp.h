#pragma once
// The program KestrovaStatus:
//   KestrovaStatus [--dump-widgets]
// It initialises the culture helper first (no logging is set up: every failure is
// a line of the report), opens the display, shows the status dialog with its
// widgets, makes the report once the first frame is drawn, runs the dialog
// modally and ends with 0 when it is closed (Escape or the window's close button).
// --dump-widgets builds the dialog, runs its initialisation (the first report),
// prints its widgets and ends with 0. Without a display it says "cannot open
// display" and ends with 1; a bad command line ends with 2.
#include <functional>

namespace Gtk {
class Window;
}

// onShown runs after the dialog of a dump is shown, before its widgets are
// printed (a test program takes its picture there); false ends the program with 1.
int KestrovaStatusMain(int argc, char** argv, const std::function<bool(Gtk::Window&)>& onShown = {});
