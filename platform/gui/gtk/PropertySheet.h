#pragma once
// Property-sheet pages, as a sheet (a dialog with a notebook and OK, Cancel and
// Apply) and the libraries that add pages to it share them.
//
// A page library describes its page in a PROPSHEETPAGEW and makes a page with
// CreatePropertySheetPageW; the sheet builds the page's widget when it shows it,
// sends it PSN_SETACTIVE, PSN_APPLY and PSN_RESET through the page's notification
// function and finally destroys it. The page's code (its builder, its
// notification function, its destruction) always runs in the library that made
// it, even when the sheet links its own copy of this file: a page is an object
// whose methods the sheet calls. Everything runs on the sheet's thread.
//
// With PSP_USEREFPARENT the page adds one to the counter pcRefParent points to
// while it exists, so a library that counts its objects stays loaded while the
// sheet holds one of its pages.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/WinTypes.h"
#include "platform/com/ShellExt.h"

namespace Gtk {
class Widget;
class Window;
} // namespace Gtk

namespace plat::gui {

using LRESULT = std::intptr_t;

inline constexpr DWORD PSP_DEFAULT = 0x0;
inline constexpr DWORD PSP_USETITLE = 0x8;
inline constexpr DWORD PSP_USEREFPARENT = 0x40;

inline constexpr int PSN_SETACTIVE = -200;
inline constexpr int PSN_KILLACTIVE = -201;
inline constexpr int PSN_APPLY = -202;
inline constexpr int PSN_RESET = -203;
// The answers to PSN_APPLY: the changes were taken, or the page keeps the sheet open.
inline constexpr LRESULT PSNRET_NOERROR = 0;
inline constexpr LRESULT PSNRET_INVALID = 1;

// The sheet as its pages see it (the page's parent window on Windows).
class IPropertySheetFrame {
public:
    virtual ~IPropertySheetFrame() = default;
    // A page has changes to apply: the sheet enables Apply.
    virtual void PageChanged(HPROPSHEETPAGE page) = 0;
    // The page's changes are gone; Apply stays enabled while another page has some.
    virtual void PageUnchanged(HPROPSHEETPAGE page) = 0;
    // The sheet's window (null in a test).
    virtual Gtk::Window* FrameWindow() = 0;
    // A page's message box, modal to the sheet (platform/gui/Shell.h's answers).
    virtual int MessageBox(std::u16string_view text, std::u16string_view caption, UINT type) = 0;
};

struct PSHNOTIFY {
    int code = 0;
    IPropertySheetFrame* sheet = nullptr;
    HPROPSHEETPAGE page = nullptr;
    std::intptr_t lParam = 0; // the page description's
};

struct PROPSHEETPAGEW {
    DWORD dwSize = sizeof(PROPSHEETPAGEW);
    DWORD dwFlags = PSP_DEFAULT;
    // The tab's text (with PSP_USETITLE; otherwise the tab reads "Page").
    std::u16string pszTitle;
    // Makes the page's widget for the sheet; the page owns it from then on.
    Gtk::Widget* (*pfnBuild)(HPROPSHEETPAGE page, IPropertySheetFrame* sheet, std::intptr_t lParam) = nullptr;
    // PSN_*; the answer goes back to the sheet (PSNRET_* for PSN_APPLY).
    LRESULT (*pfnNotify)(const PSHNOTIFY& notify) = nullptr;
    std::intptr_t lParam = 0;
    // With PSP_USEREFPARENT: counted up at creation, down at destruction.
    UINT* pcRefParent = nullptr;
};

} // namespace plat::gui

// A page: what the sheet calls, dispatched to the library that made it.
struct _PSP {
    virtual Gtk::Widget* Build(plat::gui::IPropertySheetFrame* sheet) = 0;
    // The widget Build made, or null.
    virtual Gtk::Widget* Widget() const = 0;
    virtual plat::gui::LRESULT Notify(int code, plat::gui::IPropertySheetFrame* sheet) = 0;
    virtual std::u16string Title() const = 0;
    // Deletes the page and its widget (the sheet takes the widget out first).
    virtual void Destroy() = 0;

protected:
    virtual ~_PSP() = default;
};

namespace plat::gui {

// Null for a description without a builder or of another size.
HPROPSHEETPAGE CreatePropertySheetPageW(const PROPSHEETPAGEW* description);
// True when a page was destroyed.
BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page);
// The page has changes: the sheet enables Apply.
void PropSheet_Changed(IPropertySheetFrame* sheet, HPROPSHEETPAGE page);
void PropSheet_UnChanged(IPropertySheetFrame* sheet, HPROPSHEETPAGE page);

} // namespace plat::gui
