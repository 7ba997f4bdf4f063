#pragma once
// The status pop-ups as borderless gtkmm dialogs over their models: the
// adaptive pop-up (template 132: the level, "Presentation Mode" and the status
// link) and the document pop-up (template 133: the status link alone). Widgets
// are named by their control ids. Only the close button (1) ends a pop-up:
// Escape and the window's close request are ignored.
#include <gtkmm.h>

#include <memory>
#include <string>

#include "tbni/kestrovaqxtbni/StatusPopups.h"

class CStatusPopupDlg : public Gtk::Dialog {
public:
    // Dialog units of the templates.
    static constexpr int kAdaptiveWidthUnits = 332, kAdaptiveHeightUnits = 105;
    static constexpr int kDocumentWidthUnits = 264, kDocumentHeightUnits = 63;

    // icon: the program's icon file (107), shown as the window's icon and in
    // place of bitmap 133.
    CStatusPopupDlg(EStatusPopup kind, const TbniServices& services, const std::string& icon);

    // The initialisation: placed at the taskbar's end, the status text and, for
    // the adaptive pop-up, the service's level and presentation mode.
    void Initialise();
    // Runs modally until the close button ends it.
    void RunModal();
    // The close button's work (the level written for the adaptive pop-up).
    void Close();
    // Ends the modal run as the program's own end does: nothing is written.
    void Dismiss();

private:
    bool on_delete_event(GdkEventAny* event) override;
    bool on_key_press_event(GdkEventKey* event) override;
    void ShowStatus(const std::u16string& text);

    EStatusPopup m_kind;
    std::unique_ptr<CDocstorePopupModel> m_model;
    CAdaptivePopupModel* m_adaptive = nullptr;
    bool m_initialising = false;

    Gtk::Grid m_grid;
    Gtk::Label m_heading{"Adaptive Power Management:"};
    Gtk::Scale m_level{Gtk::ORIENTATION_HORIZONTAL};
    Gtk::Label m_passive{"Passive"};
    Gtk::Label m_active{"Active"};
    Gtk::CheckButton m_presentation{"Presentation Mode"};
    Gtk::Separator m_separator{Gtk::ORIENTATION_HORIZONTAL};
    Gtk::Button m_link;
    Gtk::Label m_linkLabel;
    Gtk::Image m_logo;
    Gtk::Button m_close;
};
