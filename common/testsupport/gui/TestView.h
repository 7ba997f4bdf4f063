#pragma once
// The test view's gtkmm window: a thin view over CTestViewModel, each widget
// named by its control id.
#include <gtkmm.h>

#include <functional>

#include "common/testsupport/gui/TestViewModel.h"

namespace testsupport {

class CTestView : public Gtk::Window {
public:
    // onClose runs when Close is pressed or the countdown ends.
    CTestView(CTestViewModel& model, std::function<void()> onClose);

    // Shows the model's state in the widgets.
    void Refresh();
    // Starts the once-a-second countdown refresh (not in a dump).
    void StartCountdown();

private:
    bool OnDelete(GdkEventAny*);

    CTestViewModel& m_model;
    std::function<void()> m_onClose;
    bool m_refreshing = false;
    Gtk::Box m_box{Gtk::ORIENTATION_VERTICAL, 8};
    Gtk::Label m_status;
    Gtk::CheckButton m_keepDisplay{"Keep the display on"};
    Gtk::Button m_explore{"Explore documents"};
    Gtk::ComboBoxText m_profile;
    Gtk::Label m_countdown;
    Gtk::ButtonBox m_buttons{Gtk::ORIENTATION_HORIZONTAL};
    Gtk::Button m_apply{"Apply"};
    Gtk::Button m_close{"Close"};
    sigc::connection m_timer;
};

} // namespace testsupport
