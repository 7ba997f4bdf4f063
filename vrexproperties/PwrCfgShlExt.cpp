#include "vrexproperties/PwrCfgShlExt.h"

#include "platform/gui/Shell.h"
#include "platform/gui/gtk/PropertySheet.h"
#include "vrexproperties/VrexPropertiesApp.h"

CPwrCfgShlExt::CPwrCfgShlExt() { CVrexPropertiesApp::LockModule(true); }

CPwrCfgShlExt::~CPwrCfgShlExt() { CVrexPropertiesApp::LockModule(false); }

HRESULT CPwrCfgShlExt::Initialize(const void*, IDataObject* dataObject, HKEY__*)
{
    return dataObject != nullptr ? E_FAIL : S_OK;
}

HRESULT CPwrCfgShlExt::AddPages(LPFNADDPROPSHEETPAGE addPage, std::intptr_t lParam)
{
    CPwrCfgPropPage* page = CVrexPropertiesApp::Get().Page();
    HPROPSHEETPAGE hPsp = page ? plat::gui::CreatePropertySheetPageW(&page->Description()) : nullptr;
    if (hPsp == nullptr) {
        plat::gui::MessageBoxW(0, u"XShellPropSheetExt::AddPages->hPsp == NULL", u"Kestrova", plat::gui::MB_OK);
        return E_OUTOFMEMORY;
    }
    if (addPage == nullptr || !addPage(hPsp, lParam)) {
        plat::gui::MessageBoxW(0, u"XShellPropSheetExt::AddPages->lpfnAddPage Failure", u"Kestrova", plat::gui::MB_OK);
        plat::gui::DestroyPropertySheetPage(hPsp);
    }
    return S_OK;
}

HRESULT CPwrCfgShlExt::ReplacePage(UINT, LPFNADDPROPSHEETPAGE, std::intptr_t) { return E_NOTIMPL; }
