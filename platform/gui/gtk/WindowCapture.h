#pragma once
// A window's first frame and its own pixels, for --screenshot of the window
// programs and for their tests (common/testsupport/gui/Screenshot.h compares
// them with references).
#include <gdkmm/pixbuf.h>

namespace Gtk {
class Window;
}

namespace plat::gui {

// Runs GTK's loop until the window (shown by the caller) has painted a frame.
void WaitForFirstFrame(Gtk::Window& window);
// The window's own pixels (its Gdk::Window), without frame or shadow; null
// before the window is realised.
Glib::RefPtr<Gdk::Pixbuf> CaptureWindow(Gtk::Window& window);

} // namespace plat::gui
