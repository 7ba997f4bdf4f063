#pragma once
// The shell extension object the Power Options sheet creates through the
// library's class factory: it adds the library's one page to the sheet.
#include "platform/com/ShellExt.h"

inline constexpr CLSID CLSID_PwrCfgShlExt = MakeGuid("3AAC46A2-0DD1-45E9-9660-2B2F8CC64D51");

class CPwrCfgShlExt : public CUnknownImpl<IShellExtInit, IShellPropSheetExt> {
public:
    CPwrCfgShlExt();
    ~CPwrCfgShlExt() override;

    // E_FAIL with a data object (the Power Options sheet passes none), else S_OK.
    HRESULT Initialize(const void* folder, IDataObject* dataObject, HKEY__* progIdKey) override;
    // Makes a page from the application's description and hands it to the sheet;
    // S_OK also when the sheet refused it (the refusal is shown in a box).
    HRESULT AddPages(LPFNADDPROPSHEETPAGE addPage, std::intptr_t lParam) override;
    HRESULT ReplacePage(UINT pageId, LPFNADDPROPSHEETPAGE replaceWith, std::intptr_t lParam) override;
};
