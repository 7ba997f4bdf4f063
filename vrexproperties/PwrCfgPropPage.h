#pragma once
// The power property page: one page object for the library, a page of the sheet
// (platform/gui/gtk/PropertySheet.h) made from it each time a sheet asks, and a
// gtkmm view over the model for each such page. The widgets are named by their
// control ids.
#include <memory>

#include "platform/gui/gtk/PropertySheet.h"
#include "vrexproperties/PwrCfgPropPageModel.h"

inline constexpr int IDD_PWRCFG_PROPPAGE = 5106;
inline constexpr int IDC_SCHEDULE_LIST = 5009;
inline constexpr int IDC_SETTINGS_LIST = 5010;
inline constexpr int IDC_OVERRIDE_CHECK = 5011;

class CPwrCfgPropPageView;

class CPwrCfgPropPage {
public:
    CPwrCfgPropPage(std::unique_ptr<IVrexConnection> connection, const CWindowsLocaleTag& locale);
    ~CPwrCfgPropPage();
    CPwrCfgPropPage(const CPwrCfgPropPage&) = delete;
    CPwrCfgPropPage& operator=(const CPwrCfgPropPage&) = delete;

    // The description every sheet page is made from (its lParam is this page).
    plat::gui::PROPSHEETPAGEW& Description() { return m_description; }
    CPwrCfgPropPageModel& Model() { return m_model; }

private:
    static Gtk::Widget* Build(HPROPSHEETPAGE page, plat::gui::IPropertySheetFrame* sheet, std::intptr_t lParam);
    static plat::gui::LRESULT Notify(const plat::gui::PSHNOTIFY& notify);

    std::unique_ptr<IVrexConnection> m_connection;
    CPwrCfgPropPageModel m_model;
    plat::gui::PROPSHEETPAGEW m_description;
};
