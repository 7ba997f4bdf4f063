#pragma once
// The shell of a program with a display (see platform/gui/Shell.h), and the start
// of GTK itself.
#include <functional>

#include "platform/gui/Shell.h"

#include <memory>
#include <string>

namespace Gtk {
class MessageDialog;
class Window;
} // namespace Gtk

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

// The dialog a message box shows (plain text, the buttons of the type); the
// answer of closing it without a button in *closeAnswer.
std::unique_ptr<Gtk::MessageDialog> MakeMessageDialog(Gtk::Window* parent, std::u16string_view text,
                                                     std::u16string_view caption, UINT type, int* closeAnswer);

// For --dump-widgets: each message box is built as it would be shown, dumped,
// recorded and answered as a RecordingShell answers (IDOK unless set).
class DumpShell : public RecordingShell {
public:
    void SetParent(Gtk::Window* parent) { m_parent = parent; }
    int MessageBox(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type) override;
    // The dumps of the message boxes so far, each followed by its answer.
    const std::string& Dumps() const { return m_dumps; }

private:
    Gtk::Window* m_parent = nullptr;
    std::string m_dumps;
};

// The edge and rectangle of a panel from a monitor's geometry and work area
// (x, y, width, height each), for GetTaskbarPos and its tests.
void TaskbarFromWorkArea(const int geometry[4], const int workArea[4], UINT* edge, RECT* rect);

// Sizes the window as Windows sizes a dialog template: a dialog unit is a quarter
// of the font's average character width and an eighth of its height.
void SizeInDialogUnits(Gtk::Window& window, int widthUnits, int heightUnits);

} // namespace plat::gui
