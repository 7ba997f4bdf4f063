#include "platform/gui/gtk/WindowCapture.h"

#include <gtkmm.h>

namespace plat::gui {

void WaitForFirstFrame(Gtk::Window& window)
{
    bool painted = false;
    // A frame is on the server once the frame clock has finished painting it.
    auto waitForPaint = [&] {
        GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj()));
        if (clock == nullptr) return false;
        g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer flag) {
                             *static_cast<bool*>(flag) = true;
                         }),
                         &painted);
        return true;
    };
    bool connected = false;
    sigc::connection drawn = window.signal_draw().connect(
        [&](const Cairo::RefPtr<Cairo::Context>&) {
            if (!connected) connected = waitForPaint();
            return false;
        },
        false);
    window.queue_draw();
    while (!painted) gtk_main_iteration();
    drawn.disconnect();
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj()));
    if (clock) g_signal_handlers_disconnect_matched(clock, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &painted);
    gdk_display_sync(gdk_display_get_default());
}

Glib::RefPtr<Gdk::Pixbuf> CaptureWindow(Gtk::Window& window)
{
    const Glib::RefPtr<Gdk::Window> own = window.get_window();
    if (!own) return {};
    return Gdk::Pixbuf::create(own, 0, 0, own->get_width(), own->get_height());
}

} // namespace plat::gui
