#pragma once
// The session desktop's window messages pumped in GLib's loop: the queue's
// descriptor is a source of the default main context, so FindWindowW and
// PostMessageW from another process reach a GTK program, and a program's
// SendMessageW is served while GTK waits for input, in a modal loop of a window
// procedure too.
#include <functional>

#include <sigc++/connection.h>

using GSource = struct _GSource;

namespace plat::gui {

class WindowQueueSource {
public:
    // onQuit gets WM_QUIT's exit code; the messages before it are dispatched to
    // their windows' procedures.
    explicit WindowQueueSource(std::function<void(int)> onQuit);
    ~WindowQueueSource();
    WindowQueueSource(const WindowQueueSource&) = delete;
    WindowQueueSource& operator=(const WindowQueueSource&) = delete;

    // False when the queue has no descriptor (nothing is attached then).
    bool Attached() const { return m_connection.connected(); }
    // Takes every message waiting now; the source calls it when the descriptor
    // is readable.
    void Drain();

private:
    std::function<void(int)> m_onQuit;
    sigc::connection m_connection;
    // Tells the queue when the loop sleeps and when it wakes (see the .cpp).
    GSource* m_sleepMarks = nullptr;
};

} // namespace plat::gui
