// A property-sheet handler for the sheet's tests: one page, a label named
// "test", that marks itself changed when it becomes active and prints every
// notification it gets to standard output.
#include <gtkmm.h>

#include <cstdio>

#include "platform/com/ClassTable.h"
#include "platform/gui/gtk/PropertySheet.h"

#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr CLSID kClsid = MakeGuid("5F0C3E2A-7B41-4C8D-9E16-2A3B4C5D6E7F");
UINT g_objects = 0;

void Say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

Gtk::Widget* Build(HPROPSHEETPAGE, plat::gui::IPropertySheetFrame*, std::intptr_t)
{
    auto* label = new Gtk::Label("Test page");
    label->set_name("test");
    return label;
}

plat::gui::LRESULT Notify(const plat::gui::PSHNOTIFY& n)
{
    switch (n.code) {
    case plat::gui::PSN_SETACTIVE:
        Say("notify SETACTIVE");
        plat::gui::PropSheet_Changed(n.sheet, n.page);
        break;
    case plat::gui::PSN_APPLY: Say("notify APPLY"); break;
    case plat::gui::PSN_RESET: Say("notify RESET"); break;
    default: break;
    }
    return 0;
}

class CTestExtension : public CUnknownImpl<IShellExtInit, IShellPropSheetExt> {
public:
    CTestExtension() { ++g_objects; }
    ~CTestExtension() override { --g_objects; }
    HRESULT Initialize(const void*, IDataObject*, HKEY__*) override { return S_OK; }
    HRESULT AddPages(LPFNADDPROPSHEETPAGE addPage, std::intptr_t lParam) override
    {
        plat::gui::PROPSHEETPAGEW d;
        d.dwFlags = plat::gui::PSP_USETITLE | plat::gui::PSP_USEREFPARENT;
        d.pszTitle = u"Test";
        d.pfnBuild = &Build;
        d.pfnNotify = &Notify;
        d.pcRefParent = &g_objects;
        HPROPSHEETPAGE page = plat::gui::CreatePropertySheetPageW(&d);
        if (!addPage(page, lParam)) plat::gui::DestroyPropertySheetPage(page);
        return S_OK;
    }
    HRESULT ReplacePage(UINT, LPFNADDPROPSHEETPAGE, std::intptr_t) override { return E_NOTIMPL; }
};

} // namespace

TEST_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    if (clsid != kClsid) return CLASS_E_CLASSNOTAVAILABLE;
    CComPtr<plat::CClassFactory<CTestExtension>> factory = MakeComObject<plat::CClassFactory<CTestExtension>>();
    return factory->QueryInterface(iid, object);
}

TEST_EXPORT HRESULT DllCanUnloadNow()
{
    Say(g_objects == 0 ? "unload yes" : "unload no");
    return g_objects == 0 ? S_OK : S_FALSE;
}
