#pragma once
// The shell of a program with a display (see platform/gui/Shell.h), and the start
// of GTK itself.
#include <functional>

#include "platform/gui/Shell.h"

namespace Gtk {
class Window;
}

namespace plat::gui {

// Opens the display with gtk_init_check and sets gtkmm up. False, with nothing
// ended, when there is no display: GTK's own start would end the program with 1.
bool StartGtk(int* argc, char*** argv);

class GtkShell : public IDesktopShell {
public:
    // Message boxes are modal to the parent when one is set.
    void SetParent(Gtk::Window* parent) { m_parent = parent; }

    int MessageBox(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type) override;
    DWORD ShellExecute(HWND owner, std::u16string_view verb, std::u16string_view file, std::u16string_view parameters,
                       std::u16string_view directory, int show) override;
    // The panel: the monitor's geometry minus its work area; with none, a
    // zero-height bar along the bottom of the monitor.
    void GetTaskbarPos(UINT* edge, RECT* rect) override;

private:
    Gtk::Window* m_parent = nullptr;
};

// The edge and rectangle of a panel from a monitor's geometry and work area
// (x, y, width, height each), for GetTaskbarPos and its tests.
void TaskbarFromWorkArea(const int geometry[4], const int workArea[4], UINT* edge, RECT* rect);

} // namespace plat::gui
