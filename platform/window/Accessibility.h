#pragma once
// Active Accessibility over the window records: AccessibleObjectFromWindow gives
// a COM-lite IAccessible for a window's client area (its control; the items of
// a list view, list box or combo box are its children 1..n) or its title bar
// (child 5 the close button, invisible when the style has no WS_SYSMENU).
// Name, value, role and state come from the record's accessible fields where
// set, else from its class, style, text, check state and items. Actions go
// through the window's messages, so a served window's own procedure sees them.
// IAccessible here is an IUnknown, not an IDispatch: no caller reaches it by name.
#include "platform/com/Bstr.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"
#include "platform/window/WindowCalls.h"

struct IAccessible : IUnknown {
    static constexpr IID kIID = MakeGuid("618736E0-3C3D-11CF-810C-00AA00389B71");
    using Base = IUnknown;
    virtual HRESULT get_accName(VARIANT child, BSTR* name) = 0;
    virtual HRESULT get_accValue(VARIANT child, BSTR* value) = 0;
    // VT_I4 holding a ROLE_SYSTEM_ number.
    virtual HRESULT get_accRole(VARIANT child, VARIANT* role) = 0;
    // VT_I4 holding STATE_SYSTEM_ bits.
    virtual HRESULT get_accState(VARIANT child, VARIANT* state) = 0;
    virtual HRESULT put_accValue(VARIANT child, BSTR value) = 0;
    virtual HRESULT accSelect(LONG flags, VARIANT child) = 0;
    virtual HRESULT accDoDefaultAction(VARIANT child) = 0;
};
inline constexpr IID IID_IAccessible = IAccessible::kIID;

namespace plat::window {

inline constexpr LONG OBJID_WINDOW = 0;
inline constexpr LONG OBJID_TITLEBAR = -2;
inline constexpr LONG OBJID_CLIENT = -4;
inline constexpr LONG CHILDID_SELF = 0;
inline constexpr LONG kTitleBarCloseButton = 5;

inline constexpr DWORD ROLE_SYSTEM_TITLEBAR = 1;
inline constexpr DWORD ROLE_SYSTEM_CLIENT = 10;
inline constexpr DWORD ROLE_SYSTEM_DIALOG = 18;
inline constexpr DWORD ROLE_SYSTEM_LIST = 33;
inline constexpr DWORD ROLE_SYSTEM_LISTITEM = 34;
inline constexpr DWORD ROLE_SYSTEM_STATICTEXT = 41;
inline constexpr DWORD ROLE_SYSTEM_TEXT = 42;
inline constexpr DWORD ROLE_SYSTEM_PUSHBUTTON = 43;
inline constexpr DWORD ROLE_SYSTEM_CHECKBUTTON = 44;
inline constexpr DWORD ROLE_SYSTEM_RADIOBUTTON = 45;
inline constexpr DWORD ROLE_SYSTEM_COMBOBOX = 46;

inline constexpr DWORD STATE_SYSTEM_UNAVAILABLE = 0x1;
inline constexpr DWORD STATE_SYSTEM_SELECTED = 0x2;
inline constexpr DWORD STATE_SYSTEM_FOCUSED = 0x4;
inline constexpr DWORD STATE_SYSTEM_CHECKED = 0x10;
inline constexpr DWORD STATE_SYSTEM_MIXED = 0x20;
inline constexpr DWORD STATE_SYSTEM_DEFAULT = 0x100;
inline constexpr DWORD STATE_SYSTEM_INVISIBLE = 0x8000;
inline constexpr DWORD STATE_SYSTEM_FOCUSABLE = 0x100000;
inline constexpr DWORD STATE_SYSTEM_SELECTABLE = 0x200000;

inline constexpr LONG SELFLAG_TAKEFOCUS = 0x1;
inline constexpr LONG SELFLAG_TAKESELECTION = 0x2;
inline constexpr LONG SELFLAG_ADDSELECTION = 0x8;
inline constexpr LONG SELFLAG_REMOVESELECTION = 0x10;

// S_OK with the object; E_INVALIDARG for an unknown window or object id,
// E_NOINTERFACE for another interface, E_POINTER without an out pointer.
HRESULT AccessibleObjectFromWindow(HWND window, LONG objectId, REFIID iid, void** object);
// Windows' English text of the role, cut to the buffer; its length. A null
// buffer gives the length alone.
UINT GetRoleTextW(DWORD role, char16_t* buffer, UINT maxCount);

} // namespace plat::window
