#pragma once
// The status dialog as a gtkmm window: a thin view over CKestrovaStatusDlgModel.
// Its widgets are named by their control ids; the dialog's timer is a GLib
// time-out on the window's own loop.
#include <gtkmm.h>

#include <functional>
#include <string>

#include "status/KestrovaStatusDlgModel.h"

class CKestrovaStatusDlg : public Gtk::Dialog, private IDialogTimer {
public:
    // Dialog template 102: 311 by 188 dialog units.
    static constexpr int kWidthUnits = 311;
    static constexpr int kHeightUnits = 188;

    CKestrovaStatusDlg(std::function<std::u16string()> buildReport, const plat::IClock& clock);
    ~CKestrovaStatusDlg() override;

    // The dialog's initialisation: the first report, the focus on "Refresh".
    void Initialise();
    // Shows the dialog with its widgets, the focus on "Refresh", and makes the
    // first report once that first frame is on the screen: the service's answers
    // take a noticeable part of a second, and the window is there meanwhile.
    void ShowThenInitialise();

private:
    void Start(std::uint64_t delayTicks) override;
    void ShowText();

    CKestrovaStatusDlgModel m_model;
    Gtk::Box m_box{Gtk::ORIENTATION_VERTICAL, 7};
    Gtk::ScrolledWindow m_scroll;
    Gtk::TextView m_text;
    Gtk::ButtonBox m_buttons{Gtk::ORIENTATION_HORIZONTAL};
    Gtk::Button m_refresh{"Refresh"};
    sigc::connection m_timer;
    sigc::connection m_firstDraw;
    sigc::connection m_initialising;
};
