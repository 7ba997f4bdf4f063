#include "platform/gui/gtk/GtkShell.h"

#include <gtkmm.h>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/gui/gtk/WidgetDump.h"

namespace plat::gui {

bool StartGtk(int* argc, char*** argv)
{
    // Our windows draw with cairo alone. Left to itself, GDK loads the whole GL
    // stack (Mesa's drivers and LLVM) when it opens the display, to pick visuals
    // for GL, which took more than half of a window program's start. GDK reads
    // the setting once, here; the programs this one starts get the caller's own.
    const bool chosen = g_getenv("GDK_GL") != nullptr;
    if (!chosen) g_setenv("GDK_GL", "disable", TRUE);
    const bool opened = gtk_init_check(argc, argv);
    if (!chosen) g_unsetenv("GDK_GL");
    if (!opened) return false;
    Gtk::Main::init_gtkmm_internals();
    return true;
}

std::unique_ptr<Gtk::MessageDialog> MakeMessageDialog(Gtk::Window* parent, std::u16string_view text,
                                                     std::u16string_view caption, UINT type, int* closeAnswer)
{
    Gtk::MessageType kind = Gtk::MESSAGE_OTHER;
    switch (type & MB_ICONMASK) {
    case MB_ICONERROR: kind = Gtk::MESSAGE_ERROR; break;
    case MB_ICONQUESTION: kind = Gtk::MESSAGE_QUESTION; break;
    case MB_ICONWARNING: kind = Gtk::MESSAGE_WARNING; break;
    case MB_ICONINFORMATION: kind = Gtk::MESSAGE_INFO; break;
    default: break;
    }
    // Plain text: a text from a server or a file must not be taken as markup.
    const Glib::ustring message = Utf16ToUtf8(text);
    std::unique_ptr<Gtk::MessageDialog> dialog =
        parent ? std::make_unique<Gtk::MessageDialog>(*parent, message, false, kind, Gtk::BUTTONS_NONE, true)
               : std::make_unique<Gtk::MessageDialog>(message, false, kind, Gtk::BUTTONS_NONE, true);
    dialog->set_name("MessageBox");
    dialog->set_title(Utf16ToUtf8(caption));
    int cancel = IDCANCEL;
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
        dialog->add_button("_Cancel", IDCANCEL);
        dialog->add_button("_OK", IDOK);
        dialog->set_default_response(IDOK);
        break;
    case MB_YESNOCANCEL:
        dialog->add_button("_Cancel", IDCANCEL);
        dialog->add_button("_No", IDNO);
        dialog->add_button("_Yes", IDYES);
        dialog->set_default_response(IDYES);
        break;
    case MB_YESNO:
        dialog->add_button("_No", IDNO);
        dialog->add_button("_Yes", IDYES);
        dialog->set_default_response(IDYES);
        cancel = IDNO; // a box without Cancel cannot be closed to IDCANCEL
        break;
    default:
        dialog->add_button("_OK", IDOK);
        dialog->set_default_response(IDOK);
        cancel = IDOK;
        break;
    }
    if (closeAnswer) *closeAnswer = cancel;
    return dialog;
}

int GtkShell::MessageBox(HWND, std::u16string_view text, std::u16string_view caption, UINT type)
{
    int cancel = IDCANCEL;
    const auto dialog = MakeMessageDialog(m_parent, text, caption, type, &cancel);
    const int response = dialog->run();
    return response >= 0 ? response : cancel; // closed or Escape
}

int DumpShell::MessageBox(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type)
{
    const auto dialog = MakeMessageDialog(m_parent, text, caption, type, nullptr);
    const int answer = RecordingShell::MessageBox(owner, text, caption, type);
    m_dumps += DumpWidgets(*dialog);
    m_dumps += std::string("  answer=") + AnswerName(answer) + "\n";
    return answer;
}

DWORD GtkShell::ShellExecute(HWND, std::u16string_view verb, std::u16string_view file, std::u16string_view parameters,
                             std::u16string_view directory, int)
{
    if (verb == u"open" || verb.empty()) return StartProgram(file, parameters, directory);
    if (verb != u"explore") return ERROR_NO_ASSOCIATION;
    if (const DWORD error = CheckExploreFolder(file); error != ERROR_SUCCESS) return error;
    try {
        return Gio::AppInfo::launch_default_for_uri(FileUri(file)) ? ERROR_SUCCESS : ERROR_NO_ASSOCIATION;
    } catch (const Glib::Error&) {
        return ERROR_NO_ASSOCIATION;
    }
}

void TaskbarFromWorkArea(const int g[4], const int w[4], UINT* edge, RECT* rect)
{
    const LONG gl = g[0], gt = g[1], gr = g[0] + g[2], gb = g[1] + g[3];
    const LONG wl = w[0], wt = w[1], wr = w[0] + w[2], wb = w[1] + w[3];
    if (wb < gb) {
        *edge = ABE_BOTTOM;
        *rect = RECT{gl, wb, gr, gb};
    } else if (wt > gt) {
        *edge = ABE_TOP;
        *rect = RECT{gl, gt, gr, wt};
    } else if (wl > gl) {
        *edge = ABE_LEFT;
        *rect = RECT{gl, gt, wl, gb};
    } else if (wr < gr) {
        *edge = ABE_RIGHT;
        *rect = RECT{wr, gt, gr, gb};
    } else {
        *edge = ABE_BOTTOM;
        *rect = RECT{gl, gb, gr, gb};
    }
}

void GtkShell::GetTaskbarPos(UINT* edge, RECT* rect)
{
    *edge = ABE_BOTTOM;
    *rect = RECT{};
    const Glib::RefPtr<Gdk::Display> display = Gdk::Display::get_default();
    if (!display) return;
    Glib::RefPtr<Gdk::Monitor> monitor = display->get_primary_monitor();
    if (!monitor) monitor = display->get_monitor(0);
    if (!monitor) return;
    Gdk::Rectangle geometry, work;
    monitor->get_geometry(geometry);
    monitor->get_workarea(work);
    const int g[4] = {geometry.get_x(), geometry.get_y(), geometry.get_width(), geometry.get_height()};
    const int w[4] = {work.get_x(), work.get_y(), work.get_width(), work.get_height()};
    TaskbarFromWorkArea(g, w, edge, rect);
}

void SizeInDialogUnits(Gtk::Window& window, int widthUnits, int heightUnits)
{
    const auto layout = window.create_pango_layout("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    int width = 0, height = 0;
    layout->get_pixel_size(width, height);
    const int average = (width / 26 + 1) / 2;
    window.set_default_size(widthUnits * average / 4, heightUnits * height / 8);
}

} // namespace plat::gui
