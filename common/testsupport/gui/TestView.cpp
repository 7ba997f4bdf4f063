#include "common/testsupport/gui/TestView.h"

#include <string>

#include "platform/base/Text.h"

namespace testsupport {

namespace {

Glib::ustring U8(const std::u16string& text) { return plat::Utf16ToUtf8(text); }

} // namespace

CTestView::CTestView(CTestViewModel& model, std::function<void()> onClose)
    : m_model(model), m_onClose(std::move(onClose))
{
    set_name("KestrovaTestView");
    set_title(U8(m_model.Title()));
    set_default_size(360, 200);
    set_resizable(false);
    set_border_width(12);

    m_status.set_name(std::to_string(IDC_TV_STATUS));
    m_keepDisplay.set_name(std::to_string(IDC_TV_KEEP_DISPLAY));
    m_explore.set_name(std::to_string(IDC_TV_EXPLORE));
    m_profile.set_name(std::to_string(IDC_TV_PROFILE));
    m_countdown.set_name(std::to_string(IDC_TV_COUNTDOWN));
    m_apply.set_name(std::to_string(IDC_TV_APPLY));
    m_close.set_name(std::to_string(IDC_TV_CLOSE));
    // Texts from outside are never markup.
    m_status.set_use_markup(false);
    m_status.set_xalign(0);
    m_countdown.set_xalign(0);

    for (const std::u16string& p : m_model.Profiles()) m_profile.append(U8(p));

    m_buttons.set_layout(Gtk::BUTTONBOX_END);
    m_buttons.set_spacing(6);
    m_buttons.add(m_apply);
    m_buttons.add(m_close);
    m_box.pack_start(m_status, Gtk::PACK_SHRINK);
    m_box.pack_start(m_keepDisplay, Gtk::PACK_SHRINK);
    m_box.pack_start(m_profile, Gtk::PACK_SHRINK);
    m_box.pack_start(m_explore, Gtk::PACK_SHRINK);
    m_box.pack_start(m_countdown, Gtk::PACK_SHRINK);
    m_box.pack_end(m_buttons, Gtk::PACK_SHRINK);
    add(m_box);

    m_keepDisplay.signal_toggled().connect([this] {
        if (m_refreshing) return;
        m_model.SetKeepDisplayOn(m_keepDisplay.get_active());
        Refresh();
    });
    m_profile.signal_changed().connect([this] {
        if (m_refreshing) return;
        m_model.SelectProfile(m_profile.get_active_row_number());
        Refresh();
    });
    m_explore.signal_clicked().connect([this] { m_model.Explore(); });
    m_apply.signal_clicked().connect([this] {
        m_model.Apply();
        Refresh();
    });
    m_close.signal_clicked().connect([this] {
        if (m_onClose) m_onClose();
    });
    signal_delete_event().connect(sigc::mem_fun(*this, &CTestView::OnDelete), false);
    Refresh();
}

bool CTestView::OnDelete(GdkEventAny*)
{
    if (m_onClose) m_onClose();
    return true;
}

void CTestView::Refresh()
{
    m_refreshing = true;
    m_status.set_text(U8(m_model.StatusText()));
    m_keepDisplay.set_active(m_model.KeepDisplayOn());
    m_profile.set_active(m_model.SelectedProfile());
    m_explore.set_sensitive(m_model.ExploreEnabled());
    m_apply.set_sensitive(m_model.ApplyEnabled());
    m_countdown.set_text(U8(m_model.CountdownText()));
    m_refreshing = false;
}

void CTestView::StartCountdown()
{
    m_timer = Glib::signal_timeout().connect_seconds(
        [this] {
            Refresh();
            if (!m_model.Expired()) return true;
            if (m_onClose) m_onClose();
            return false;
        },
        1);
}

} // namespace testsupport
