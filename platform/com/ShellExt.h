#pragma once
// The shell's property-sheet extension interfaces: a handler library's object is
// first initialised (IShellExtInit) and then asked for its pages
// (IShellPropSheetExt::AddPages), which it hands to the sheet through the
// sheet's add-page callback. The pages themselves are platform/gui/gtk's
// PropertySheet.h; here a page is only its opaque handle.
#include <cstdint>

#include "platform/com/Unknown.h"

// A page made by CreatePropertySheetPageW.
struct _PSP;
using HPROPSHEETPAGE = _PSP*;

// The selection a shell folder hands over. The Power Options sheet passes none;
// nothing here reads one.
struct IDataObject : IUnknown {
    static constexpr IID kIID = MakeGuid("0000010E-0000-0000-C000-000000000046");
    using Base = IUnknown;
};

struct HKEY__;

// The sheet's callback: takes the page (true) or refuses it (false, the page
// stays the caller's).
using LPFNADDPROPSHEETPAGE = BOOL (*)(HPROPSHEETPAGE page, std::intptr_t lParam);

struct IShellExtInit : IUnknown {
    static constexpr IID kIID = MakeGuid("000214E8-0000-0000-C000-000000000046");
    using Base = IUnknown;
    // folder: the folder's item list (opaque here); progIdKey: the class's key.
    virtual HRESULT Initialize(const void* folder, IDataObject* dataObject, HKEY__* progIdKey) = 0;
};

struct IShellPropSheetExt : IUnknown {
    static constexpr IID kIID = MakeGuid("000214E9-0000-0000-C000-000000000046");
    using Base = IUnknown;
    virtual HRESULT AddPages(LPFNADDPROPSHEETPAGE addPage, std::intptr_t lParam) = 0;
    virtual HRESULT ReplacePage(UINT pageId, LPFNADDPROPSHEETPAGE replaceWith, std::intptr_t lParam) = 0;
};

// What an in-process server library exports, as the host finds it with dlsym.
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);
using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllRegisterServer = HRESULT (*)();
using PFN_DllUnregisterServer = HRESULT (*)();
