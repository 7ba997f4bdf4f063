#pragma once
// The Power Options sheet's stand-in: a dialog with a notebook that hosts the
// property-sheet handlers registered for the Power Options controls folder, with
// OK, Cancel and Apply.
//
// A handler is loaded only when its class is listed in the "Approved" shell
// extensions and its library (HKCR\CLSID\{clsid}\InProcServer32) and that
// library's folder pass the trusted-file check: the library runs as the user.
// Refusals go to the platform log with the path. Each handler's object gets
// Initialize(null, null, null) and AddPages; the pages it adds become tabs.
// The tab shown first gets PSN_SETACTIVE, as does every tab the user turns to;
// Apply (enabled by PropSheet_Changed) and OK send PSN_APPLY to the pages
// activated so far, Cancel and closing PSN_RESET. At the end the pages are
// destroyed, the objects released, and each library closed once its
// DllCanUnloadNow says S_OK.
#include <gtkmm.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/com/ShellExt.h"
#include "platform/gui/gtk/PropertySheet.h"

namespace plat::powercpl {

inline constexpr char16_t kApprovedKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
inline constexpr char16_t kPowerHandlersKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Controls Folder\\Power\\shellex\\PropertySheetHandlers";

// One loaded handler library and its object.
struct LoadedHandler {
    std::u16string name; // the handler's key
    std::string path;    // its library
    void* module = nullptr;
    CComPtr<IShellPropSheetExt> extension;
};

class CPowerSheet : public Gtk::Dialog, public plat::gui::IPropertySheetFrame {
public:
    // messageBox: how a page's boxes are shown (the process's shell when empty).
    CPowerSheet();
    ~CPowerSheet() override;

    // Loads the approved handlers and adds their pages; the number of pages.
    std::size_t LoadHandlers();
    // Shows the first page (PSN_SETACTIVE). Call after LoadHandlers.
    void Start();

    // The buttons.
    void Apply();
    void Ok();
    void Cancel();
    bool ApplyEnabled() const { return m_apply->get_sensitive(); }
    // Ends the sheet: pages destroyed, objects released, libraries closed.
    void Close();

    // IPropertySheetFrame
    void PageChanged(HPROPSHEETPAGE page) override;
    void PageUnchanged(HPROPSHEETPAGE page) override;
    Gtk::Window* FrameWindow() override { return this; }
    int MessageBox(std::u16string_view text, std::u16string_view caption, UINT type) override;

    // Runs when OK or Cancel ended the sheet.
    void OnEnd(std::function<void()> end) { m_onEnd = std::move(end); }

private:
    void LoadHandler(const std::u16string& name, const std::u16string& clsidText);
    void Activate(int index);
    // PSN_APPLY to every activated page; false when one kept the sheet open.
    bool SendApply();
    static BOOL AddPage(HPROPSHEETPAGE page, std::intptr_t lParam);

    Gtk::Notebook m_notebook;
    Gtk::Button* m_ok = nullptr;
    Gtk::Button* m_cancel = nullptr;
    Gtk::Button* m_apply = nullptr;
    std::vector<LoadedHandler> m_handlers;
    std::vector<HPROPSHEETPAGE> m_pages;
    std::set<HPROPSHEETPAGE> m_activated;
    std::set<HPROPSHEETPAGE> m_changed;
    std::function<void()> m_onEnd;
    bool m_closed = false;
    bool m_started = false;
};

} // namespace plat::powercpl
