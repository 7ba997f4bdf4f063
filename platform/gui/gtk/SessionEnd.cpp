#include "platform/gui/gtk/SessionEnd.h"

#include <gtkmm/dialog.h>
#include <gtkmm/window.h>

#include "platform/identity/LaunchRecord.h"
#include "platform/identity/ProcessTable.h"
#include "platform/identity/Security.h"

namespace plat::gui {

DWORD ProgramSessionId()
{
    if (const auto named = plat::sec::SessionNamedByEnvironment()) return *named;
    DWORD session = 0;
    if (!plat::sec::ProcessIdToSessionId(plat::sec::GetCurrentProcessId(), &session)) return 0;
    return session;
}

SessionEndSource::SessionEndSource(DWORD sessionId, std::function<void()> end)
    : m_watch(sessionId), m_end(std::move(end))
{
    if (!Watching()) return;
    const Glib::RefPtr<Glib::IOSource> source = Glib::IOSource::create(m_watch.Descriptor(), Glib::IO_IN);
    // Served in a dialog's modal run too, which the end then closes.
    source->set_can_recurse(true);
    m_connection = source->connect([this](Glib::IOCondition) {
        if (!m_watch.Ended()) return true;
        End();
        return false;
    });
    source->attach(Glib::MainContext::get_default());
}

SessionEndSource::~SessionEndSource() { m_connection.disconnect(); }

bool SessionEndSource::CheckNow()
{
    if (!m_ended && m_watch.Ended()) End();
    return m_ended;
}

void SessionEndSource::End()
{
    if (m_ended) return;
    m_ended = true;
    // Innermost first: every dialog's modal run returns as if it were closed.
    for (Gtk::Window* window : Gtk::Window::list_toplevels())
        if (auto* dialog = dynamic_cast<Gtk::Dialog*>(window); dialog != nullptr && dialog->get_visible())
            dialog->response(Gtk::RESPONSE_DELETE_EVENT);
    if (m_end) m_end();
}

} // namespace plat::gui
