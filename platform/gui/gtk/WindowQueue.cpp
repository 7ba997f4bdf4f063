#include "platform/gui/gtk/WindowQueue.h"

#include <glibmm/main.h>

#include "platform/window/Messages.h"

namespace plat::gui {

WindowQueueSource::WindowQueueSource(std::function<void(int)> onQuit) : m_onQuit(std::move(onQuit))
{
    const int fd = plat::window::MessageQueueDescriptor();
    if (fd < 0) return;
    m_connection = Glib::signal_io().connect(
        [this](Glib::IOCondition) {
            Drain();
            return true;
        },
        fd, Glib::IO_IN);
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
