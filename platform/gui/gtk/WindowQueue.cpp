#include "platform/gui/gtk/WindowQueue.h"

#include <glibmm/main.h>

#include "platform/window/Messages.h"

namespace plat::gui {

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
}

WindowQueueSource::~WindowQueueSource() { m_connection.disconnect(); }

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
