#include "kestrovasession/view/StateChangeGtkView.h"

#include "kestrovasession/StateChangeDesktopView.h"
#include "platform/base/Text.h"
#include "platform/gui/gtk/GtkShell.h"
#include "platform/base/WinError.h"

namespace {

std::string Name(int id) { return std::to_string(id); }

} // namespace

CStateChangeGtkDlg::CStateChangeGtkDlg(CStateChangeDlgModel& model) : m_model(model)
{
    set_name(Name(IDD_STATECHANGE));
    set_title(plat::Utf16ToUtf8(model.Title()));
    set_position(Gtk::WIN_POS_CENTER);
    set_keep_above(true);
    set_deletable(false);
    set_resizable(false);
    set_border_width(10);
    plat::gui::SizeInDialogUnits(*this, 244, 113);

    m_message.set_name(Name(IDC_MESSAGE));
    m_message.set_text(plat::Utf16ToUtf8(model.Message()));
    m_message.set_line_wrap(true);
    m_message.set_xalign(0);
    m_stateLabel.set_name(Name(IDC_STATELABEL));
    m_state.set_name(Name(IDC_STATE));
    m_state.set_text(plat::Utf16ToUtf8(model.TargetText()));
    m_in.set_name(Name(IDC_IN));
    m_remaining.set_name(Name(IDC_REMAINING));
    m_progress.set_name(Name(IDC_PROGRESS));
    m_stateRow.pack_start(m_stateLabel, Gtk::PACK_SHRINK);
    m_stateRow.pack_start(m_state, Gtk::PACK_SHRINK);
    m_inRow.pack_start(m_in, Gtk::PACK_SHRINK);
    m_inRow.pack_start(m_remaining, Gtk::PACK_SHRINK);

    m_now.set_name(Name(IDC_NOW));
    m_delayButton.set_name(Name(IDC_DELAY));
    m_skip.set_name(Name(IDC_SKIP));
    m_now.set_no_show_all(!model.NowVisible());
    m_delayButton.set_no_show_all(!model.DelayVisible());
    m_delayButton.set_sensitive(model.DelayEnabled());
    m_skip.set_sensitive(model.SkipEnabled());
    m_now.set_can_default(true);
    m_buttons.set_layout(Gtk::BUTTONBOX_CENTER);
    m_buttons.set_spacing(12);
    m_buttons.add(m_now);
    m_buttons.add(m_delayButton);
    m_buttons.add(m_skip);

    m_box.pack_start(m_message, Gtk::PACK_SHRINK);
    m_box.pack_start(m_stateRow, Gtk::PACK_SHRINK);
    m_box.pack_start(m_inRow, Gtk::PACK_SHRINK);
    m_box.pack_start(m_progress, Gtk::PACK_SHRINK);
    m_box.pack_end(m_buttons, Gtk::PACK_SHRINK);
    add(m_box);

    m_now.signal_clicked().connect([this] { m_model.Now(); });
    m_skip.signal_clicked().connect([this] { m_model.Skip(); });
    m_delayButton.signal_clicked().connect([this] { m_model.Delay(); });
    // No system menu: the window manager's close does nothing.
    signal_delete_event().connect([](GdkEventAny*) { return true; });

    show_all();
    if (model.NowVisible()) {
        m_now.grab_default();
        m_now.grab_focus();
    }
    Refresh();
}

CStateChangeGtkDlg::~CStateChangeGtkDlg()
{
    if (m_delay) m_delay->hide();
    hide();
}

Gtk::Button& CStateChangeGtkDlg::Button(int id)
{
    if (id == IDC_NOW) return m_now;
    if (id == IDC_DELAY) return m_delayButton;
    if (id == IDOK && m_ok != nullptr) return *m_ok;
    if (id == IDCANCEL && m_cancel != nullptr) return *m_cancel;
    return m_skip;
}

void CStateChangeGtkDlg::Refresh()
{
    m_remaining.set_text(plat::Utf16ToUtf8(m_model.RemainingText()));
    const std::uint64_t range = m_model.ProgressRangeMs();
    m_progress.set_fraction(range == 0 ? 1.0 : static_cast<double>(m_model.ProgressMs()) / static_cast<double>(range));
    const bool open = m_model.DelayOpen();
    if (open && !m_delay) {
        OpenDelay();
    } else if (!open && m_delay) {
        m_delay->hide();
        // The widgets before the window that holds them.
        m_delayWidgets.clear();
        m_delay.reset();
        m_list = nullptr;
        m_ok = m_cancel = nullptr;
    }
}

void CStateChangeGtkDlg::OpenDelay()
{
    m_delay = std::make_unique<Gtk::Window>();
    Gtk::Window& d = *m_delay;
    d.set_name(Name(IDD_DELAY));
    d.set_title(plat::Utf16ToUtf8(m_model.DelayTitle()));
    d.set_transient_for(*this);
    d.set_modal(true);
    d.set_keep_above(true);
    d.set_position(Gtk::WIN_POS_CENTER_ON_PARENT);
    d.set_resizable(false);
    d.set_border_width(10);
    plat::gui::SizeInDialogUnits(d, 186, 81);

    auto box = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
    auto line1 = std::make_unique<Gtk::Label>("Choose the amount of time that you wish delay the");
    auto line2 = std::make_unique<Gtk::Label>("power change by:");
    auto row = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    auto by = std::make_unique<Gtk::Label>("Delay by:");
    auto list = std::make_unique<Gtk::ComboBoxText>();
    auto buttons = std::make_unique<Gtk::ButtonBox>(Gtk::ORIENTATION_HORIZONTAL);
    auto ok = std::make_unique<Gtk::Button>("OK");
    auto cancel = std::make_unique<Gtk::Button>("Cancel");
    for (Gtk::Label* l : {line1.get(), line2.get(), by.get()}) {
        l->set_name(Name(IDC_STATIC));
        l->set_xalign(0);
    }
    list->set_name(Name(IDC_DELAYLIST));
    for (const std::u16string& entry : m_model.DelayEntries()) list->append(plat::Utf16ToUtf8(entry));
    list->set_active(0);
    ok->set_name(Name(IDOK));
    cancel->set_name(Name(IDCANCEL));
    ok->set_can_default(true);
    buttons->set_layout(Gtk::BUTTONBOX_CENTER);
    buttons->set_spacing(12);
    buttons->add(*ok);
    buttons->add(*cancel);
    row->pack_start(*by, Gtk::PACK_SHRINK);
    row->pack_start(*list, Gtk::PACK_SHRINK);
    box->pack_start(*line1, Gtk::PACK_SHRINK);
    box->pack_start(*line2, Gtk::PACK_SHRINK);
    box->pack_start(*row, Gtk::PACK_SHRINK);
    box->pack_end(*buttons, Gtk::PACK_SHRINK);
    d.add(*box);

    m_list = list.get();
    m_ok = ok.get();
    m_cancel = cancel.get();
    ok->signal_clicked().connect([this] { m_model.DelayOk(m_list != nullptr ? m_list->get_active_row_number() : -1); });
    cancel->signal_clicked().connect([this] { m_model.DelayCancel(); });
    // 208 has a system menu: its close is "Cancel".
    d.signal_delete_event().connect([this](GdkEventAny*) {
        m_model.DelayCancel();
        return true;
    });
    m_delayWidgets.push_back(std::move(line1));
    m_delayWidgets.push_back(std::move(line2));
    m_delayWidgets.push_back(std::move(by));
    m_delayWidgets.push_back(std::move(list));
    m_delayWidgets.push_back(std::move(ok));
    m_delayWidgets.push_back(std::move(cancel));
    m_delayWidgets.push_back(std::move(row));
    m_delayWidgets.push_back(std::move(buttons));
    m_delayWidgets.push_back(std::move(box));
    d.show_all();
    m_ok->grab_default();
    m_ok->grab_focus();
}

CStateChangeGtkView::~CStateChangeGtkView() { Close(); }

bool CStateChangeGtkView::Show(CStateChangeDlgModel& model)
{
    const bool ran = m_gui.Run([&] { m_window = std::make_unique<CStateChangeGtkDlg>(model); });
    if (!ran || !m_window) {
        plat::SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    return true;
}

void CStateChangeGtkView::Refresh()
{
    if (m_window) m_gui.Run([this] { m_window->Refresh(); });
}

void CStateChangeGtkView::Close()
{
    if (m_window) m_gui.Run([this] { m_window.reset(); });
}

bool CStateChangeGtkView::WithWindow(const std::function<void(CStateChangeGtkDlg&)>& work)
{
    if (!m_window) return false;
    return m_gui.Run([&] { work(*m_window); });
}

std::vector<std::unique_ptr<IStateChangeDlgView>> MakeAgentDialogViews(CAgentGuiThread& gui)
{
    std::vector<std::unique_ptr<IStateChangeDlgView>> views;
    views.push_back(std::make_unique<CStateChangeDesktopView>());
    if (gui.Ensure()) views.push_back(std::make_unique<CStateChangeGtkView>(gui));
    return views;
}
