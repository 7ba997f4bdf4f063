#include "status/view/KestrovaStatusDlg.h"

#include "platform/base/Text.h"
#include "platform/gui/gtk/GtkShell.h"

CKestrovaStatusDlg::CKestrovaStatusDlg(std::function<std::u16string()> buildReport, const plat::IClock& clock)
    : m_model(std::move(buildReport), clock, *this)
{
    set_name("KestrovaStatus");
    set_title(plat::Utf16ToUtf8(m_model.Title()));
    set_icon_name("computer");
    set_position(Gtk::WIN_POS_CENTER);
    set_border_width(7);
    plat::gui::SizeInDialogUnits(*this, kWidthUnits, kHeightUnits);

    m_text.set_name(std::to_string(IDC_STATUS_TEXT));
    m_text.set_editable(false);
    m_text.set_wrap_mode(Gtk::WRAP_WORD_CHAR);
    m_scroll.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_ALWAYS);
    m_scroll.set_shadow_type(Gtk::SHADOW_IN);
    m_scroll.add(m_text);

    m_refresh.set_name(std::to_string(IDC_REFRESH));
    m_refresh.set_can_default(true);
    m_buttons.set_layout(Gtk::BUTTONBOX_END);
    m_buttons.add(m_refresh);

    m_box.pack_start(m_scroll, Gtk::PACK_EXPAND_WIDGET);
    m_box.pack_end(m_buttons, Gtk::PACK_SHRINK);
    get_content_area()->pack_start(m_box, Gtk::PACK_EXPAND_WIDGET);

    m_refresh.signal_clicked().connect([this] {
        // A press before the first report makes that report, once.
        if (m_initialising.connected()) {
            Initialise();
            return;
        }
        m_model.Refresh();
        ShowText();
    });
}

CKestrovaStatusDlg::~CKestrovaStatusDlg()
{
    m_timer.disconnect();
    m_firstDraw.disconnect();
    m_initialising.disconnect();
}

void CKestrovaStatusDlg::Initialise()
{
    m_initialising.disconnect();
    m_model.Initialise();
    ShowText();
    m_refresh.grab_default();
    m_refresh.grab_focus();
}

void CKestrovaStatusDlg::ShowThenInitialise()
{
    m_refresh.grab_default();
    m_refresh.grab_focus();
    // The idle comes after the frame being drawn: GTK paints at a higher priority.
    m_firstDraw = signal_draw().connect(
        [this](const Cairo::RefPtr<Cairo::Context>&) {
            m_firstDraw.disconnect();
            m_initialising = Glib::signal_idle().connect([this] {
                Initialise();
                return false;
            });
            return false;
        },
        true);
    show_all();
}

void CKestrovaStatusDlg::Start(std::uint64_t delayTicks)
{
    m_timer.disconnect();
    const auto ms = static_cast<unsigned>((delayTicks + plat::kTicksPerMillisecond - 1) / plat::kTicksPerMillisecond);
    m_timer = Glib::signal_timeout().connect(
        [this] {
            m_model.OnTimer();
            ShowText();
            return false;
        },
        ms);
}

void CKestrovaStatusDlg::ShowText() { m_text.get_buffer()->set_text(plat::Utf16ToUtf8(m_model.Text())); }
