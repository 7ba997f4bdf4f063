#include "orvandel/Window.h"

#include "common/QXLog.h"
#include "orvandel/Criterion.h"
#include "orvandel/DispHelpers.h"
#include "orvandel/Menu.h"
#include "orvandel/Pause.h"
#include "orvandel/WindowCollection.h"
#include "platform/base/WinError.h"
#include "platform/window/Messages.h"

namespace orvandel {

namespace w = plat::window;

namespace {

constexpr UINT kSendFlags = w::SMTO_ABORTIFHUNG | w::SMTO_NOTIMEOUTIFNOTHUNG;
constexpr UINT kSendTimeoutMs = 5000;
constexpr DWORD kSettleMs = 300;
constexpr int kTextRoom = 1024;
constexpr int kItemTextRoom = 260;
// The control id of a combo box's drop-down list.
constexpr UINT kComboListId = 1000;
constexpr UINT LBN_SELCHANGE = 1;

VARIANT Self() { return VARIANT::FromI4(w::CHILDID_SELF); }

} // namespace

COSWindow::COSWindow()
    : COrvandelObject({
          {u"AccName", 1, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               BSTR v;
               const HRESULT hr = get_AccName(&v);
               return disp::Result(hr, VARIANT::FromBstr(v));
           }},
          {u"AccRole", 2, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               BSTR v;
               const HRESULT hr = get_AccRole(&v);
               return disp::Result(hr, VARIANT::FromBstr(v));
           }},
          {u"AccState", 3, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               VARIANT v;
               const HRESULT hr = get_AccState(&v);
               return disp::Result(hr, v);
           }},
          {u"AccValue", 4, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               BSTR v;
               const HRESULT hr = get_AccValue(&v);
               return disp::Result(hr, VARIANT::FromBstr(v));
           }},
          {u"Class", 5, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               BSTR v;
               const HRESULT hr = get_Class(&v);
               return disp::Result(hr, VARIANT::FromBstr(v));
           }},
          {u"HWND", 6, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               std::uint64_t h = 0;
               const HRESULT hr = get_HWND(&h);
               return disp::Result(hr, VARIANT::FromUI8(h));
           }},
          {u"Text", 7, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               BSTR v;
               const HRESULT hr = get_Text(&v);
               return disp::Result(hr, VARIANT::FromBstr(v));
           }},
          {u"Text", 7, DISPATCH_PROPERTYPUT, 0, 0,
           [this](plat::CDispArgs& args) -> plat::DispResult {
               BSTR v;
               if (const HRESULT hr = disp::Bstr(args, 0, v); FAILED(hr)) return hr;
               return put_Text(v);
           }},
          {u"Activate", 9, DISPATCH_METHOD, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               VARIANT_BOOL b = VARIANT_FALSE;
               const HRESULT hr = Activate(&b);
               return disp::Result(hr, disp::FromBool(b));
           }},
          {u"ClickButton", 10, DISPATCH_METHOD, 0, 0, [this](plat::CDispArgs&) -> plat::DispResult { return ClickButton(); }},
          {u"Dismiss", 11, DISPATCH_METHOD, 0, 0, [this](plat::CDispArgs&) -> plat::DispResult { return Dismiss(); }},
          {u"GetMenu", 12, DISPATCH_METHOD, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               CComPtr<IOSMenu> m;
               const HRESULT hr = GetMenu(m.Receive());
               return disp::Object(hr, m);
           }},
          {u"GetMenuItemByPath", 13, DISPATCH_METHOD, 1, 0,
           [this](plat::CDispArgs& args) -> plat::DispResult {
               BSTR path;
               if (const HRESULT hr = disp::Bstr(args, 0, path); FAILED(hr)) return hr;
               CComPtr<IOSMenuItem> item;
               const HRESULT hr = GetMenuItemByPath(path, item.Receive());
               return disp::Object(hr, item);
           }},
          {u"GetChildWindows", 14, DISPATCH_METHOD, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               CComPtr<IWindowCollection> c;
               const HRESULT hr = GetChildWindows(c.Receive());
               return disp::Object(hr, c);
           }},
          {u"SelectItem", 15, DISPATCH_METHOD, 1, 0,
           [this](plat::CDispArgs& args) -> plat::DispResult {
               VARIANT item;
               if (const HRESULT hr = disp::Any(args, 0, item); FAILED(hr)) return hr;
               VARIANT_BOOL b = VARIANT_FALSE;
               const HRESULT hr = SelectItem(item, &b);
               return disp::Result(hr, disp::FromBool(b));
           }},
          {u"SetChecked", 16, DISPATCH_METHOD, 1, 0,
           [this](plat::CDispArgs& args) -> plat::DispResult {
               VARIANT_BOOL checked = VARIANT_FALSE;
               if (const HRESULT hr = disp::Bool(args, 0, checked); FAILED(hr)) return hr;
               VARIANT_BOOL b = VARIANT_FALSE;
               const HRESULT hr = SetChecked(checked, &b);
               return disp::Result(hr, disp::FromBool(b));
           }},
          {u"Minimize", 17, DISPATCH_METHOD, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               VARIANT_BOOL b = VARIANT_FALSE;
               const HRESULT hr = Minimize(&b);
               return disp::Result(hr, disp::FromBool(b));
           }},
          {u"SendChars", 18, DISPATCH_METHOD, 1, 0,
           [this](plat::CDispArgs& args) -> plat::DispResult {
               BSTR text;
               if (const HRESULT hr = disp::Bstr(args, 0, text); FAILED(hr)) return hr;
               return SendChars(text);
           }},
          {u"SendBackspace", 19, DISPATCH_METHOD, 0, 0, [this](plat::CDispArgs&) -> plat::DispResult { return SendBackspace(); }},
          {u"SendDelete", 20, DISPATCH_METHOD, 0, 0, [this](plat::CDispArgs&) -> plat::DispResult { return SendDelete(); }},
      })
{
}

HRESULT COSWindow::GetAccessible(CComPtr<IAccessible>& accessible)
{
    const HRESULT hr =
        w::AccessibleObjectFromWindow(m_handle, w::OBJID_CLIENT, IID_IAccessible, accessible.ReceiveVoid());
    return Errors::DispatchError(hr);
}

bool COSWindow::SendWithTimeout(UINT message, w::WPARAM wParam, w::LPARAM lParam, std::uintptr_t* answer) const
{
    std::uintptr_t result = 0;
    const bool sent = w::SendMessageTimeoutW(m_handle, message, wParam, lParam, kSendFlags, kSendTimeoutMs, &result) != 0;
    if (answer != nullptr) *answer = result;
    return sent;
}

HRESULT COSWindow::LoadWindowInfo()
{
    if (m_infoLoaded) return S_OK;
    w::WINDOWINFO info;
    if (!w::GetWindowInfo(m_handle, &info)) return Errors::DispatchWin32Error(LastErrorOr(ERROR_INVALID_WINDOW_HANDLE), u"GetWindowInfo");
    m_info = info;
    char16_t buffer[1024] = {};
    const UINT n = w::RealGetWindowClassW(m_handle, buffer, 1024);
    if (n == 0) return Errors::DispatchWin32Error(LastErrorOr(ERROR_INVALID_WINDOW_HANDLE), u"RealGetWindowClass");
    m_realClass.assign(buffer, n);
    m_infoLoaded = true;
    return S_OK;
}

HRESULT COSWindow::get_AccName(BSTR* name)
{
    if (name == nullptr) return Errors::DispatchError(E_POINTER);
    *name = BSTR();
    CComPtr<IAccessible> acc;
    if (FAILED(GetAccessible(acc))) return S_FALSE;
    BSTR value;
    if (FAILED(acc->get_accName(Self(), &value))) return S_FALSE;
    *name = value;
    return S_OK;
}

HRESULT COSWindow::get_AccValue(BSTR* value)
{
    if (value == nullptr) return Errors::DispatchError(E_POINTER);
    *value = BSTR();
    CComPtr<IAccessible> acc;
    if (FAILED(GetAccessible(acc))) return S_FALSE;
    BSTR v;
    if (FAILED(acc->get_accValue(Self(), &v))) return S_FALSE;
    *value = v;
    return S_OK;
}

HRESULT COSWindow::get_AccRole(BSTR* role)
{
    if (role == nullptr) return Errors::DispatchError(E_POINTER);
    *role = BSTR();
    CComPtr<IAccessible> acc;
    if (FAILED(GetAccessible(acc))) return S_FALSE;
    VARIANT r;
    if (FAILED(acc->get_accRole(Self(), &r))) return S_FALSE;
    char16_t buffer[1024] = {};
    const UINT n = w::GetRoleTextW(static_cast<DWORD>(r.IntVal()), buffer, 1024);
    if (n == 0) return S_FALSE;
    *role = BSTR(std::u16string(buffer, n));
    return S_OK;
}

HRESULT COSWindow::get_AccState(VARIANT* state)
{
    if (state == nullptr) return Errors::DispatchError(E_POINTER);
    *state = VARIANT();
    CComPtr<IAccessible> acc;
    if (FAILED(GetAccessible(acc))) return S_FALSE;
    VARIANT s;
    if (FAILED(acc->get_accState(Self(), &s))) return S_FALSE;
    *state = s;
    return S_OK;
}

HRESULT COSWindow::get_Class(BSTR* className)
{
    if (className == nullptr) return Errors::DispatchError(E_POINTER);
    *className = BSTR();
    if (const HRESULT hr = LoadWindowInfo(); FAILED(hr)) return Errors::DispatchError(hr);
    *className = BSTR(m_realClass);
    return S_OK;
}

HRESULT COSWindow::get_HWND(std::uint64_t* handle)
{
    if (handle == nullptr) return Errors::DispatchError(E_POINTER);
    *handle = m_handle;
    return S_OK;
}

HRESULT WindowText(w::HWND window, BSTR* text, DWORD* error)
{
    *error = ERROR_SUCCESS;
    CComPtr<IAccessible> acc;
    if (SUCCEEDED(w::AccessibleObjectFromWindow(window, w::OBJID_CLIENT, IID_IAccessible, acc.ReceiveVoid()))) {
        BSTR v;
        if (SUCCEEDED(acc->get_accValue(Self(), &v)) && !v.IsNull()) {
            *text = v;
            return S_OK;
        }
        BSTR n;
        if (SUCCEEDED(acc->get_accName(Self(), &n)) && !n.IsNull()) {
            *text = n;
            return S_OK;
        }
    }
    std::u16string buffer(kTextRoom, u'\0');
    plat::SetLastError(0);
    if (w::SendMessageTimeoutW(window, w::WM_GETTEXT, kTextRoom, reinterpret_cast<w::LPARAM>(buffer.data()), kSendFlags,
                               kSendTimeoutMs, nullptr) == 0) {
        *error = LastErrorOr(ERROR_TIMEOUT);
        return qxcom::HResultFromWin32Code(static_cast<std::int32_t>(*error));
    }
    buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
    *text = BSTR(std::move(buffer));
    return S_OK;
}

HRESULT COSWindow::get_Text(BSTR* text)
{
    if (text == nullptr) return Errors::DispatchError(E_POINTER);
    *text = BSTR();
    DWORD error = ERROR_SUCCESS;
    const HRESULT hr = WindowText(m_handle, text, &error);
    if (error != ERROR_SUCCESS) return Errors::DispatchWin32Error(error, u"SendMessageTimeout");
    return hr;
}

HRESULT COSWindow::put_Text(const BSTR& text)
{
    const std::u16string value = text.Str();
    if (SendWithTimeout(w::WM_SETTEXT, 0, reinterpret_cast<w::LPARAM>(value.c_str()))) {
        Pause(kSettleMs);
        return S_OK;
    }
    CComPtr<IAccessible> acc;
    if (const HRESULT hr = GetAccessible(acc); FAILED(hr)) return hr;
    const HRESULT hr = acc->put_accValue(Self(), text);
    if (hr == S_OK) Pause(kSettleMs);
    return Errors::DispatchError(hr);
}

HRESULT COSWindow::Activate(VARIANT_BOOL* result)
{
    if (result == nullptr) return Errors::DispatchError(E_POINTER);
    *result = w::SetForegroundWindow(m_handle) ? VARIANT_TRUE : VARIANT_FALSE;
    CComPtr<IAccessible> acc;
    if (SUCCEEDED(w::AccessibleObjectFromWindow(m_handle, w::OBJID_CLIENT, IID_IAccessible, acc.ReceiveVoid()))) {
        VARIANT state;
        if (acc->get_accState(Self(), &state) == S_OK) {
            const auto bits = static_cast<DWORD>(state.IntVal());
            if ((bits & w::STATE_SYSTEM_UNAVAILABLE) == 0) {
                const LONG flags = (bits & w::STATE_SYSTEM_SELECTABLE)
                                       ? (w::SELFLAG_TAKEFOCUS | w::SELFLAG_TAKESELECTION)
                                       : w::SELFLAG_TAKEFOCUS;
                acc->accSelect(flags, Self());
                *result = VARIANT_TRUE;
                Pause(kSettleMs);
            }
        }
    }
    return S_OK;
}

HRESULT COSWindow::ClickButton()
{
    if (!SendWithTimeout(w::BM_CLICK, 0, 0)) return Errors::DispatchError(E_FAIL);
    return S_OK;
}

HRESULT COSWindow::Minimize(VARIANT_BOOL* result)
{
    if (result == nullptr) return Errors::DispatchError(E_POINTER);
    *result = w::CloseWindow(m_handle) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT COSWindow::SetChecked(VARIANT_BOOL checked, VARIANT_BOOL* result)
{
    if (result == nullptr) return Errors::DispatchError(E_POINTER);
    *result = VARIANT_FALSE;
    const w::HWND parent = w::GetParent(m_handle);
    const int id = w::GetDlgCtrlID(m_handle);
    const UINT want = checked != VARIANT_FALSE ? w::BST_CHECKED : w::BST_UNCHECKED;
    if (w::IsDlgButtonChecked(parent, id) == want) {
        *result = VARIANT_TRUE;
        return S_OK;
    }
    *result = w::CheckDlgButton(parent, id, want) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT COSWindow::SendChars(const BSTR& text)
{
    for (char16_t c : text.View())
        if (!SendWithTimeout(w::WM_CHAR, c, 0)) break;
    return S_OK;
}

HRESULT COSWindow::SendBackspace()
{
    if (!SendWithTimeout(w::WM_KEYDOWN, w::VK_BACK, 0) || !SendWithTimeout(w::WM_KEYUP, w::VK_BACK, 0))
        return Errors::DispatchError(E_FAIL);
    return S_OK;
}

HRESULT COSWindow::SendDelete()
{
    if (!SendWithTimeout(w::WM_KEYDOWN, w::VK_DELETE, 0) || !SendWithTimeout(w::WM_KEYUP, w::VK_DELETE, 0))
        return Errors::DispatchError(E_FAIL);
    return S_OK;
}

HRESULT COSWindow::GetMenu(IOSMenu** menu)
{
    if (menu == nullptr) return Errors::DispatchError(E_POINTER);
    *menu = nullptr;
    const w::HMENU bar = w::GetMenu(m_handle);
    if (bar == 0) return S_FALSE;
    return Errors::DispatchError(MakeMenu(bar, m_handle, menu));
}

HRESULT COSWindow::GetChildWindows(IWindowCollection** windows)
{
    if (windows == nullptr) return Errors::DispatchError(E_POINTER);
    *windows = nullptr;
    std::vector<w::HWND> children;
    w::EnumChildWindows(
        m_handle,
        [](w::HWND child, w::LPARAM list) {
            if (w::IsWindowVisible(child)) reinterpret_cast<std::vector<w::HWND>*>(list)->push_back(child);
            return true;
        },
        reinterpret_cast<w::LPARAM>(&children));
    return Errors::DispatchError(MakeWindowCollection(children, windows));
}

HRESULT COSWindow::Dismiss()
{
    VARIANT_BOOL active = VARIANT_FALSE;
    if (const HRESULT hr = Activate(&active); FAILED(hr)) return Errors::DispatchError(hr);
    if (active == VARIANT_FALSE) return S_FALSE;

    CComPtr<IWindowCollection> children, buttons;
    if (const HRESULT hr = GetChildWindows(children.Receive()); FAILED(hr)) return Errors::DispatchError(hr);
    if (const HRESULT hr = children->FilterByClass(BSTR(u"Button"), VARIANT::FromBool(false), buttons.Receive());
        FAILED(hr))
        return Errors::DispatchError(hr);

    CComPtr<IAccessible> titleBar;
    if (const HRESULT hr =
            w::AccessibleObjectFromWindow(m_handle, w::OBJID_TITLEBAR, IID_IAccessible, titleBar.ReceiveVoid());
        FAILED(hr))
        return Errors::DispatchError(hr);
    VARIANT state;
    if (const HRESULT hr = titleBar->get_accState(VARIANT::FromI4(w::kTitleBarCloseButton), &state); FAILED(hr))
        return Errors::DispatchError(hr);
    if ((static_cast<DWORD>(state.IntVal()) & w::STATE_SYSTEM_INVISIBLE) == 0) {
        if (const HRESULT hr = titleBar->accDoDefaultAction(VARIANT::FromI4(w::kTitleBarCloseButton)); FAILED(hr))
            return Errors::DispatchError(hr);
        return S_OK;
    }

    // The first button of the kind found is clicked.
    auto clickFirst = [&](IWindowCollection* found, bool* clicked) -> HRESULT {
        *clicked = false;
        CComPtr<IOSWindow> first;
        ULONG n = 0;
        if (FAILED(found->Count(&n)) || n == 0) return S_OK;
        if (const HRESULT hr = found->Item(0, first.Receive()); FAILED(hr)) return hr;
        if (const HRESULT hr = first->ClickButton(); FAILED(hr)) return hr;
        *clicked = true;
        return S_OK;
    };
    for (const char16_t* name : {u"Cancel", u"Close"}) {
        CComPtr<IWindowCollection> found;
        if (const HRESULT hr = buttons->FilterByAccName(BSTR(name), VARIANT::FromBool(true), found.Receive());
            FAILED(hr))
            return Errors::DispatchError(hr);
        bool clicked = false;
        if (const HRESULT hr = clickFirst(found.Get(), &clicked); FAILED(hr)) return Errors::DispatchError(hr);
        if (clicked) return S_OK;
    }
    CComPtr<IWindowCollection> defaults;
    if (const HRESULT hr = buttons->FilterByAccState(VARIANT::FromI4(static_cast<std::int32_t>(w::STATE_SYSTEM_DEFAULT)),
                                                     defaults.Receive());
        FAILED(hr))
        return Errors::DispatchError(hr);
    bool clicked = false;
    if (const HRESULT hr = clickFirst(defaults.Get(), &clicked); FAILED(hr)) return Errors::DispatchError(hr);
    return clicked ? S_OK : S_FALSE;
}

HRESULT COSWindow::SelectItem(const VARIANT& item, VARIANT_BOOL* result)
{
    if (result == nullptr) return Errors::DispatchError(E_POINTER);
    *result = VARIANT_FALSE;
    const bool byText = item.Type() == VT_BSTR;
    std::u16string text;
    std::int64_t index = 0;
    if (byText) {
        text = item.BstrVal().Str();
    } else {
        VARIANT asInt;
        if (FAILED(plat::VariantChangeType(&asInt, &item, 0, VT_I4))) return Errors::DispatchError(DISP_E_TYPEMISMATCH);
        index = asInt.IntVal();
    }
    const auto textParam = reinterpret_cast<w::LPARAM>(text.c_str());
    std::uintptr_t answer = 0;

    w::COMBOBOXINFO combo;
    if (w::GetComboBoxInfo(m_handle, &combo)) {
        const bool sent = byText ? SendWithTimeout(w::CB_SELECTSTRING, static_cast<w::WPARAM>(-1), textParam, &answer)
                                 : SendWithTimeout(w::CB_SETCURSEL, static_cast<w::WPARAM>(index), 0, &answer);
        if (!sent) return Errors::DispatchError(E_FAIL);
        if (static_cast<w::LRESULT>(answer) == w::CB_ERR) return S_FALSE;
        Pause(kSettleMs);
        if (!SendWithTimeout(w::WM_COMMAND, w::MAKEWPARAM(kComboListId, LBN_SELCHANGE),
                             static_cast<w::LPARAM>(combo.hwndList)))
            return Errors::DispatchError(E_FAIL);
        *result = VARIANT_TRUE;
        Pause(kSettleMs);
        return S_OK;
    }
    if (w::GetListBoxInfo(m_handle) != 0) {
        const bool sent = byText ? SendWithTimeout(w::LB_SELECTSTRING, static_cast<w::WPARAM>(-1), textParam, &answer)
                                 : SendWithTimeout(w::LB_SETCURSEL, static_cast<w::WPARAM>(index), 0, &answer);
        if (!sent) return Errors::DispatchError(E_FAIL);
        if (static_cast<w::LRESULT>(answer) == w::LB_ERR) return S_FALSE;
        Pause(kSettleMs);
        const w::HWND parent = w::GetParent(m_handle);
        const auto id = static_cast<UINT>(w::GetDlgCtrlID(m_handle));
        if (w::SendMessageTimeoutW(parent, w::WM_COMMAND, w::MAKEWPARAM(id, LBN_SELCHANGE),
                                   static_cast<w::LPARAM>(m_handle), kSendFlags, kSendTimeoutMs, nullptr) == 0)
            return Errors::DispatchError(E_FAIL);
        *result = VARIANT_TRUE;
        Pause(kSettleMs);
        return S_OK;
    }
    return SelectInListView(item, result);
}

HRESULT COSWindow::SelectInListView(const VARIANT& item, VARIANT_BOOL* result)
{
    const w::LRESULT count = w::SendMessageW(m_handle, w::LVM_GETITEMCOUNT, 0, 0);
    if (count < 1) return S_OK;
    auto select = [&](std::int64_t i, bool* done) -> HRESULT {
        w::LVITEMW state;
        state.mask = w::LVIF_STATE;
        state.state = w::LVIS_FOCUSED | w::LVIS_SELECTED;
        state.stateMask = 0xF;
        std::uintptr_t answer = 0;
        if (!SendWithTimeout(w::LVM_SETITEMSTATE, static_cast<w::WPARAM>(i), reinterpret_cast<w::LPARAM>(&state),
                             &answer))
            return Errors::DispatchError(E_FAIL);
        *done = answer != 0;
        return S_OK;
    };
    if (item.Type() != VT_BSTR) {
        VARIANT asInt;
        if (FAILED(plat::VariantChangeType(&asInt, &item, 0, VT_I4))) return Errors::DispatchError(DISP_E_TYPEMISMATCH);
        bool done = false;
        if (const HRESULT hr = select(asInt.IntVal(), &done); FAILED(hr)) return hr;
        if (!done) return S_FALSE;
        *result = VARIANT_TRUE;
        return S_OK;
    }
    const CCriterion criterion(item.BstrVal().View(), plat::MissingArgument());
    for (w::LRESULT i = 0; i < count; ++i) {
        std::u16string buffer(kItemTextRoom, u'\0');
        w::LVITEMW get;
        get.iSubItem = 0;
        get.pszText = buffer.data();
        get.cchTextMax = kItemTextRoom;
        w::SendMessageW(m_handle, w::LVM_GETITEMTEXTW, static_cast<w::WPARAM>(i), reinterpret_cast<w::LPARAM>(&get));
        buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
        if (criterion.Matches(buffer) != S_OK) continue;
        bool done = false;
        if (const HRESULT hr = select(i, &done); FAILED(hr)) return hr;
        if (!done) return S_FALSE;
        *result = VARIANT_TRUE;
    }
    return S_OK;
}

HRESULT MakeWindowCollection(const std::vector<w::HWND>& handles, IWindowCollection** windows)
{
    CComPtr<IWindowCollection> collection;
    CWindowCollection* impl = nullptr;
    if (const HRESULT hr = CreateLibraryObject(collection, &impl); FAILED(hr)) return hr;
    for (const w::HWND handle : handles) {
        CComPtr<IOSWindow> window;
        COSWindow* object = nullptr;
        if (const HRESULT hr = CreateLibraryObject(window, &object); FAILED(hr)) return hr;
        object->SetHandle(handle);
        if (const HRESULT hr = impl->Add(window.Get()); FAILED(hr)) return hr;
    }
    *windows = collection.Detach();
    return S_OK;
}

} // namespace orvandel
