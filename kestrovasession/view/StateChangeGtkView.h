#pragma once
// The countdown dialogs as gtkmm windows on the session's display: a thin view
// over CStateChangeDlgModel, built, refreshed and destroyed on the agent's GUI
// thread while the dialog's thread waits. Widgets are named by their control
// ids. Dialog 207 is centred and kept above; 208 is modal over it.
#include <gtkmm.h>

#include <memory>
#include <vector>

#include "kestrovasession/StateChangeDlg.h"
#include "kestrovasession/view/AgentGuiThread.h"

class CStateChangeGtkDlg : public Gtk::Window {
public:
    explicit CStateChangeGtkDlg(CStateChangeDlgModel& model);
    ~CStateChangeGtkDlg() override;
    // Brings the widgets to the model's state; opens or closes 208.
    void Refresh();
    Gtk::Window* DelayWindow() { return m_delay.get(); }
    Gtk::Button& Button(int id);

private:
    void OpenDelay();

    CStateChangeDlgModel& m_model;
    Gtk::Box m_box{Gtk::ORIENTATION_VERTICAL, 6};
    Gtk::Label m_message;
    Gtk::Box m_stateRow{Gtk::ORIENTATION_HORIZONTAL, 0};
    Gtk::Label m_stateLabel{"This computer's power state will be changed to: "};
    Gtk::Label m_state;
    Gtk::Box m_inRow{Gtk::ORIENTATION_HORIZONTAL, 0};
    Gtk::Label m_in{"In: "};
    Gtk::Label m_remaining;
    Gtk::ProgressBar m_progress;
    Gtk::ButtonBox m_buttons{Gtk::ORIENTATION_HORIZONTAL};
    Gtk::Button m_now{"Now"};
    Gtk::Button m_delayButton{"Delay..."};
    Gtk::Button m_skip{"Skip"};

    // Dialog 208 while open.
    std::unique_ptr<Gtk::Window> m_delay;
    Gtk::ComboBoxText* m_list = nullptr;
    Gtk::Button* m_ok = nullptr;
    Gtk::Button* m_cancel = nullptr;
    std::vector<std::unique_ptr<Gtk::Widget>> m_delayWidgets;
};

class CStateChangeGtkView final : public IStateChangeDlgView {
public:
    explicit CStateChangeGtkView(CAgentGuiThread& gui) : m_gui(gui) {}
    ~CStateChangeGtkView() override;

    bool Show(CStateChangeDlgModel& model) override;
    void Refresh() override;
    void Close() override;

    // Runs `work` with the window on the GUI thread (tests, --dump-widgets).
    bool WithWindow(const std::function<void(CStateChangeGtkDlg&)>& work);

private:
    CAgentGuiThread& m_gui;
    std::unique_ptr<CStateChangeGtkDlg> m_window;
};

// The views of a dialog in the agent: the simulated desktop's always, the
// display's when GTK runs there.
std::vector<std::unique_ptr<IStateChangeDlgView>> MakeAgentDialogViews(CAgentGuiThread& gui);
