#include "tbni/kestrovaqxtbni/view/StatusPopupDlg.h"

#include <gdk/gdkkeysyms.h>

#include "platform/base/Text.h"
#include "platform/gui/gtk/GtkShell.h"
#include "tbni/kestrovaqxtbni/TbniResources.h"

namespace {

constexpr int kClosed = 1;

std::string Id(int id) { return std::to_string(id); }

} // namespace

CStatusPopupDlg::CStatusPopupDlg(EStatusPopup kind, const TbniServices& services, const std::string& icon)
    : m_kind(kind)
{
    if (kind == EStatusPopup::Adaptive) {
        auto adaptive = std::make_unique<CAdaptivePopupModel>(services.clientStatus, services.predictiveControl);
        m_adaptive = adaptive.get();
        m_model = std::move(adaptive);
    } else {
        m_model = std::make_unique<CDocstorePopupModel>(services.clientStatus);
    }
    set_name(kind == EStatusPopup::Adaptive ? "132" : "133");
    set_decorated(false);
    set_resizable(false);
    set_border_width(6);
    set_title(plat::Utf16ToUtf8(m_model->Title()));
    if (!icon.empty()) {
        try {
            set_icon_from_file(icon);
            m_logo.set(Gdk::Pixbuf::create_from_file(icon, 32, 32));
        } catch (const Glib::Error&) {
            // The pop-up works without its pictures.
        }
    }
    if (kind == EStatusPopup::Adaptive)
        plat::gui::SizeInDialogUnits(*this, kAdaptiveWidthUnits, kAdaptiveHeightUnits);
    else
        plat::gui::SizeInDialogUnits(*this, kDocumentWidthUnits, kDocumentHeightUnits);

    m_close.set_name(Id(IDC_CLOSE));
    m_close.set_relief(Gtk::RELIEF_NONE);
    m_close.set_image_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_MENU);
    m_close.set_halign(Gtk::ALIGN_END);
    m_close.set_valign(Gtk::ALIGN_START);
    m_close.signal_clicked().connect([this] { Close(); });

    // The text is the control: the dump shows it under its id.
    m_linkLabel.set_name(Id(IDC_DOCSTORE_STATUS));
    m_link.set_relief(Gtk::RELIEF_NONE);
    m_link.add(m_linkLabel);
    m_linkLabel.set_xalign(0);
    m_link.set_hexpand(true);
    m_link.set_halign(Gtk::ALIGN_START);
    m_link.signal_clicked().connect([this] { m_model->OnStatusLinkClicked(); });
    ShowStatus(u"Saved Document Status");
    m_logo.set_name(Id(IDC_LOGO));

    m_grid.set_row_spacing(4);
    m_grid.set_column_spacing(6);
    if (kind == EStatusPopup::Adaptive) {
        m_heading.set_xalign(0);
        m_grid.attach(m_heading, 0, 0, 3, 1);
        m_grid.attach(m_close, 3, 0, 1, 1);
        m_level.set_name(Id(IDC_ADAPTIVE_LEVEL));
        m_level.set_range(0, CAdaptivePopupModel::kLevelMax);
        m_level.set_increments(10, 100);
        m_level.set_draw_value(false);
        m_level.set_hexpand(true);
        m_level.signal_value_changed().connect([this] {
            if (!m_initialising) m_adaptive->SetLevel(static_cast<int>(m_level.get_value() + 0.5));
        });
        m_grid.attach(m_passive, 0, 1, 1, 1);
        m_grid.attach(m_level, 1, 1, 1, 1);
        m_grid.attach(m_active, 2, 1, 1, 1);
        m_presentation.set_name(Id(IDC_PRESENTATION_MODE));
        m_presentation.signal_clicked().connect([this] {
            if (!m_initialising) m_adaptive->OnPresentationModeClicked(m_presentation.get_active());
        });
        m_grid.attach(m_presentation, 0, 2, 3, 1);
        m_separator.set_name(Id(IDC_SEPARATOR));
        m_grid.attach(m_separator, 0, 3, 4, 1);
        m_grid.attach(m_logo, 0, 4, 1, 1);
        m_grid.attach(m_link, 1, 4, 3, 1);
    } else {
        m_grid.attach(m_logo, 0, 0, 1, 1);
        m_grid.attach(m_link, 1, 0, 1, 1);
        m_grid.attach(m_close, 2, 0, 1, 1);
    }
    get_content_area()->pack_start(m_grid, Gtk::PACK_EXPAND_WIDGET);
    show_all_children();
}

void CStatusPopupDlg::ShowStatus(const std::u16string& text)
{
    // The link's look: blue, underlined.
    m_linkLabel.set_markup("<span foreground=\"#0000FF\" underline=\"single\">" +
                           Glib::Markup::escape_text(plat::Utf16ToUtf8(text)) + "</span>");
}

void CStatusPopupDlg::Initialise()
{
    m_initialising = true;
    int width = 0, height = 0;
    get_default_size(width, height);
    const PopupPosition at = PlacePopupNearTaskbar(width, height);
    move(at.x, at.y);
    ShowStatus(m_model->GetDocstoreStatusText());
    if (m_adaptive) {
        m_adaptive->Initialise();
        m_level.set_value(m_adaptive->Level());
        m_presentation.set_active(m_adaptive->PresentationMode());
    }
    m_initialising = false;
}

void CStatusPopupDlg::Close()
{
    if (m_adaptive) m_adaptive->OnClose();
    response(kClosed);
}

void CStatusPopupDlg::Dismiss() { response(kClosed); }

void CStatusPopupDlg::RunModal()
{
    set_keep_above(true);
    while (run() != kClosed) {
    }
    hide();
}

bool CStatusPopupDlg::on_delete_event(GdkEventAny*) { return true; }

bool CStatusPopupDlg::on_key_press_event(GdkEventKey* event)
{
    if (event->keyval == GDK_KEY_Escape) return true;
    return Gtk::Dialog::on_key_press_event(event);
}
