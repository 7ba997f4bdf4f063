#include "platform/gui/gtk/PropertySheet.h"

#include <gtkmm.h>

#include <atomic>
#include <memory>

namespace plat::gui {
namespace {

class CPage final : public _PSP {
public:
    explicit CPage(const PROPSHEETPAGEW& description) : m_description(description)
    {
        if (Counted()) std::atomic_ref<UINT>(*m_description.pcRefParent).fetch_add(1);
    }

    Gtk::Widget* Build(IPropertySheetFrame* sheet) override
    {
        if (!m_widget) m_widget.reset(m_description.pfnBuild(this, sheet, m_description.lParam));
        return m_widget.get();
    }
    Gtk::Widget* Widget() const override { return m_widget.get(); }

    LRESULT Notify(int code, IPropertySheetFrame* sheet) override
    {
        if (m_description.pfnNotify == nullptr) return 0;
        PSHNOTIFY notify;
        notify.code = code;
        notify.sheet = sheet;
        notify.page = this;
        notify.lParam = m_description.lParam;
        return m_description.pfnNotify(notify);
    }

    std::u16string Title() const override
    {
        return (m_description.dwFlags & PSP_USETITLE) != 0 ? m_description.pszTitle : u"Page";
    }

    void Destroy() override { delete this; }

private:
    ~CPage() override
    {
        m_widget.reset();
        if (Counted()) std::atomic_ref<UINT>(*m_description.pcRefParent).fetch_sub(1);
    }
    bool Counted() const
    {
        return (m_description.dwFlags & PSP_USEREFPARENT) != 0 && m_description.pcRefParent != nullptr;
    }

    PROPSHEETPAGEW m_description;
    std::unique_ptr<Gtk::Widget> m_widget;
};

} // namespace

HPROPSHEETPAGE CreatePropertySheetPageW(const PROPSHEETPAGEW* description)
{
    if (description == nullptr || description->dwSize != sizeof(PROPSHEETPAGEW) || description->pfnBuild == nullptr)
        return nullptr;
    try {
        return new CPage(*description);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page)
{
    if (page == nullptr) return 0;
    page->Destroy();
    return 1;
}

void PropSheet_Changed(IPropertySheetFrame* sheet, HPROPSHEETPAGE page)
{
    if (sheet != nullptr) sheet->PageChanged(page);
}

void PropSheet_UnChanged(IPropertySheetFrame* sheet, HPROPSHEETPAGE page)
{
    if (sheet != nullptr) sheet->PageUnchanged(page);
}

} // namespace plat::gui
