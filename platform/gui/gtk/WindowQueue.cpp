#include "platform/gui/gtk/WindowQueue.h"

#include <glib.h>
#include <glibmm/main.h>

#include <climits>

#include "platform/window/Messages.h"

namespace plat::gui {

namespace {

// Around GLib's wait for its descriptors: prepared just before the loop sleeps,
// checked as soon as it wakes. Without it, the queue would take an idle program
// for hung once its last empty take was five seconds old, and a log-off's
// messages, sent to hung windows not at all, would pass it by.
gboolean PrepareToSleep(GSource*, gint* timeout)
{
    *timeout = -1;
    plat::window::MessageQueueWaiting(true);
    return FALSE;
}

gboolean Woken(GSource*)
{
    plat::window::MessageQueueWaiting(false);
    return FALSE;
}

gboolean NeverDispatched(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

GSourceFuncs g_sleepMarkFuncs = {PrepareToSleep, Woken, NeverDispatched, nullptr, nullptr, nullptr};

} // namespace

WindowQueueSource::WindowQueueSource(std::function<void(int)> onQuit) : m_onQuit(std::move(onQuit))
{
    const int fd = plat::window::MessageQueueDescriptor();
    if (fd < 0) return;
    const Glib::RefPtr<Glib::IOSource> source = Glib::IOSource::create(fd, Glib::IO_IN);
    // A modal loop run from a window's procedure (a pop-up, a message box) pumps
    // the messages too, as a Windows modal loop does: GLib would otherwise hold
    // this source until that procedure returns, and the process would count as
    // hung to every sender meanwhile.
    source->set_can_recurse(true);
    m_connection = source->connect([this](Glib::IOCondition) {
        Drain();
        return true;
    });
    source->attach(Glib::MainContext::get_default());

    // GLib prepares and checks a source only while no source of a higher
    // priority is ready: at the highest, the marks come every time round.
    m_sleepMarks = g_source_new(&g_sleepMarkFuncs, sizeof(GSource));
    g_source_set_priority(m_sleepMarks, INT_MIN);
    g_source_set_can_recurse(m_sleepMarks, TRUE);
    g_source_attach(m_sleepMarks, nullptr);
}

WindowQueueSource::~WindowQueueSource()
{
    m_connection.disconnect();
    if (m_sleepMarks != nullptr) {
        g_source_destroy(m_sleepMarks);
        g_source_unref(m_sleepMarks);
    }
}

void WindowQueueSource::Drain()
{
    using namespace plat::window;
    MSG msg;
    // The last, empty take also reads the descriptor dry, so the source sleeps.
    while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            if (m_onQuit) m_onQuit(static_cast<int>(msg.wParam));
            continue;
        }
        DispatchMessageW(&msg);
    }
}

} // namespace plat::gui
