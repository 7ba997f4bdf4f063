#include "platform/window/Accessibility.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/window/Messages.h"
#include "platform/window/WindowAttributes.h"

namespace plat::window {

namespace {

using detail::Kind;
using detail::KindOf;

bool HasItemChildren(Kind k) { return k == Kind::Combo || k == Kind::List || k == Kind::ListView; }

DWORD ButtonRole(DWORD style)
{
    switch (style & BS_TYPEMASK) {
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
    case BS_3STATE:
    case BS_AUTO3STATE: return ROLE_SYSTEM_CHECKBUTTON;
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON: return ROLE_SYSTEM_RADIOBUTTON;
    default: return ROLE_SYSTEM_PUSHBUTTON;
    }
}

DWORD ClassRole(const WindowRecord& w)
{
    switch (KindOf(w)) {
    case Kind::Button: return ButtonRole(w.style);
    case Kind::Edit: return ROLE_SYSTEM_TEXT;
    case Kind::Static: return ROLE_SYSTEM_STATICTEXT;
    case Kind::Combo: return ROLE_SYSTEM_COMBOBOX;
    case Kind::List:
    case Kind::ListView: return ROLE_SYSTEM_LIST;
    case Kind::Dialog: return ROLE_SYSTEM_DIALOG;
    case Kind::Other: return ROLE_SYSTEM_CLIENT;
    }
    return ROLE_SYSTEM_CLIENT;
}

HRESULT ChildId(const VARIANT& child, LONG* id)
{
    if (child.Type() != VT_I4 && child.Type() != VT_INT && child.Type() != VT_I2) return E_INVALIDARG;
    *id = static_cast<LONG>(child.IntVal());
    return S_OK;
}

class AccessibleWindow final : public CUnknownImpl<IAccessible> {
public:
    AccessibleWindow(HWND window, bool titleBar) : m_window(window), m_titleBar(titleBar) {}

    HRESULT get_accName(VARIANT child, BSTR* name) override
    {
        if (name == nullptr) return E_POINTER;
        *name = BSTR();
        WindowRecord w;
        LONG id = 0;
        if (HRESULT hr = Resolve(child, &w, &id); FAILED(hr)) return hr;
        if (m_titleBar) {
            *name = id == kTitleBarCloseButton ? BSTR(u"Close") : BSTR(w.title);
            return S_OK;
        }
        if (id > 0) {
            *name = BSTR(w.items[static_cast<std::size_t>(id - 1)].text);
            return S_OK;
        }
        if (!w.accName.empty()) {
            *name = BSTR(w.accName);
            return S_OK;
        }
        // An edit control's text is its value, not its name.
        if (KindOf(w) == Kind::Edit || w.title.empty()) return S_FALSE;
        *name = BSTR(w.title);
        return S_OK;
    }

    HRESULT get_accValue(VARIANT child, BSTR* value) override
    {
        if (value == nullptr) return E_POINTER;
        *value = BSTR();
        WindowRecord w;
        LONG id = 0;
        if (HRESULT hr = Resolve(child, &w, &id); FAILED(hr)) return hr;
        if (m_titleBar || id > 0) return S_FALSE;
        if (!w.accValue.empty()) {
            *value = BSTR(w.accValue);
            return S_OK;
        }
        if (KindOf(w) == Kind::Edit || KindOf(w) == Kind::Combo) {
            *value = BSTR(w.title);
            return S_OK;
        }
        return S_FALSE;
    }

    HRESULT get_accRole(VARIANT child, VARIANT* role) override
    {
        if (role == nullptr) return E_POINTER;
        WindowRecord w;
        LONG id = 0;
        if (HRESULT hr = Resolve(child, &w, &id); FAILED(hr)) return hr;
        DWORD r = 0;
        if (m_titleBar)
            r = id == 0 ? ROLE_SYSTEM_TITLEBAR : ROLE_SYSTEM_PUSHBUTTON;
        else if (id > 0)
            r = ROLE_SYSTEM_LISTITEM;
        else
            r = w.accRole != 0 ? w.accRole : ClassRole(w);
        *role = VARIANT::FromI4(static_cast<std::int32_t>(r));
        return S_OK;
    }

    HRESULT get_accState(VARIANT child, VARIANT* state) override
    {
        if (state == nullptr) return E_POINTER;
        WindowRecord w;
        LONG id = 0;
        if (HRESULT hr = Resolve(child, &w, &id); FAILED(hr)) return hr;
        DWORD s = 0;
        if (!w.visible) s |= STATE_SYSTEM_INVISIBLE;
        if (w.style & WS_DISABLED) s |= STATE_SYSTEM_UNAVAILABLE;
        if (m_titleBar) {
            // Only the close button is there, and only with a window menu.
            if (id != 0 && (id != kTitleBarCloseButton || (w.style & WS_SYSMENU) == 0)) s |= STATE_SYSTEM_INVISIBLE;
        } else if (id > 0) {
            const ListItem& item = w.items[static_cast<std::size_t>(id - 1)];
            s |= STATE_SYSTEM_SELECTABLE | STATE_SYSTEM_FOCUSABLE;
            if (item.selected) s |= STATE_SYSTEM_SELECTED;
            if (item.focused) s |= STATE_SYSTEM_FOCUSED;
        } else {
            s |= w.accState;
            const Kind kind = KindOf(w);
            if (kind != Kind::Static && kind != Kind::Dialog && kind != Kind::Other) s |= STATE_SYSTEM_FOCUSABLE;
            if (kind == Kind::Button) {
                if ((w.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) s |= STATE_SYSTEM_DEFAULT;
                if (w.checkState == BST_CHECKED) s |= STATE_SYSTEM_CHECKED;
                if (w.checkState == BST_INDETERMINATE) s |= STATE_SYSTEM_MIXED;
            }
            std::vector<WindowRecord> windows;
            DesktopState desktop;
            if (ReadDesktop(&windows, &desktop) == ERROR_SUCCESS && desktop.focus == m_window) s |= STATE_SYSTEM_FOCUSED;
        }
        *state = VARIANT::FromI4(static_cast<std::int32_t>(s));
        return S_OK;
    }

    HRESULT put_accValue(VARIANT child, BSTR value) override
    {
        WindowRecord w;
        LONG id = 0;
        if (HRESULT hr = Resolve(child, &w, &id); FAILED(hr)) return hr;
        if (m_titleBar || id != 0 || (KindOf(w) != Kind::Edit && KindOf(w) != Kind::Combo)) return E_NOTIMPL;
        const std::u16string text(value.View());
        std::uintptr_t result = 0;
        if (!SendMessageTimeoutW(m_window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG,
                                 5000, &result))
            return E_FAIL;
        return S_OK;
    }

    HRESULT accSelect(LONG flags, VARIANT child) override
    {
        WindowRecord w;
        LONG id = 0;
        if (HRESULT hr = Resolve(child, &w, &id); FAILED(hr)) return hr;
        if (m_titleBar) return E_NOTIMPL;
        if (id == 0) {
            if ((flags & SELFLAG_TAKEFOCUS) == 0) return S_FALSE;
            return UpdateWindowList([&](std::vector<WindowRecord>&, DesktopState& desktop) -> DWORD {
                       desktop.focus = m_window;
                       return ERROR_SUCCESS;
                   }) == ERROR_SUCCESS
                       ? S_OK
                       : E_FAIL;
        }
        const std::size_t index = static_cast<std::size_t>(id - 1);
        if (KindOf(w) != Kind::ListView) {
            // A combo or list box holds one selection.
            if ((flags & (SELFLAG_TAKESELECTION | SELFLAG_ADDSELECTION)) == 0) return S_FALSE;
            const UINT message = KindOf(w) == Kind::Combo ? CB_SETCURSEL : LB_SETCURSEL;
            std::uintptr_t result = 0;
            return SendMessageTimeoutW(m_window, message, index, 0, SMTO_ABORTIFHUNG, 5000, &result) ? S_OK : E_FAIL;
        }
        LVITEMW item;
        item.mask = LVIF_STATE;
        std::uintptr_t result = 0;
        if (flags & SELFLAG_TAKESELECTION) {
            item.stateMask = LVIS_SELECTED;
            item.state = 0;
            SendMessageTimeoutW(m_window, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&item),
                                SMTO_ABORTIFHUNG, 5000, &result);
        }
        item.state = item.stateMask = 0;
        if (flags & (SELFLAG_TAKESELECTION | SELFLAG_ADDSELECTION)) {
            item.stateMask |= LVIS_SELECTED;
            item.state |= LVIS_SELECTED;
        }
        if (flags & SELFLAG_REMOVESELECTION) item.stateMask |= LVIS_SELECTED;
        if (flags & SELFLAG_TAKEFOCUS) {
            item.stateMask |= LVIS_FOCUSED;
            item.state |= LVIS_FOCUSED;
        }
        if (!SendMessageTimeoutW(m_window, LVM_SETITEMSTATE, index, reinterpret_cast<LPARAM>(&item), SMTO_ABORTIFHUNG,
                                 5000, &result))
            return E_FAIL;
        return result != 0 ? S_OK : E_FAIL;
    }

    HRESULT accDoDefaultAction(VARIANT child) override
    {
        WindowRecord w;
        LONG id = 0;
        if (HRESULT hr = Resolve(child, &w, &id); FAILED(hr)) return hr;
        if (m_titleBar) {
            if (id != kTitleBarCloseButton || (w.style & WS_SYSMENU) == 0) return DISP_E_MEMBERNOTFOUND;
            return PostMessageW(m_window, WM_CLOSE, 0, 0) ? S_OK : E_FAIL;
        }
        if (id > 0) return accSelect(SELFLAG_TAKEFOCUS | SELFLAG_TAKESELECTION, child);
        // Posted, as a user's click: a dialog the click opens does not hold the caller.
        if (KindOf(w) == Kind::Button) return PostMessageW(m_window, BM_CLICK, 0, 0) ? S_OK : E_FAIL;
        return DISP_E_MEMBERNOTFOUND;
    }

private:
    // The window's record now and the child named; E_INVALIDARG for a child the
    // object has not, E_FAIL for a window gone.
    HRESULT Resolve(const VARIANT& child, WindowRecord* w, LONG* id) const
    {
        if (HRESULT hr = ChildId(child, id); FAILED(hr)) return hr;
        if (!detail::FindRecord(m_window, w)) return E_FAIL;
        if (*id == 0) return S_OK;
        if (m_titleBar) return *id >= 1 && *id <= kTitleBarCloseButton ? S_OK : E_INVALIDARG;
        if (HasItemChildren(KindOf(*w)) && *id >= 1 && static_cast<std::size_t>(*id) <= w->items.size()) return S_OK;
        return E_INVALIDARG;
    }

    HWND m_window;
    bool m_titleBar;
};

constexpr std::array<std::u16string_view, 65> kRoleTexts = {
    u"unknown object", u"title bar", u"menu bar", u"scroll bar", u"grip", u"sound", u"cursor", u"caret", u"alert",
    u"window", u"client", u"popup menu", u"menu item", u"tool tip", u"application", u"document", u"pane", u"chart",
    u"dialog", u"border", u"grouping", u"separator", u"tool bar", u"status bar", u"table", u"column header",
    u"row header", u"column", u"row", u"cell", u"link", u"help balloon", u"character", u"list", u"list item",
    u"outline", u"outline item", u"page tab", u"property page", u"indicator", u"graphic", u"text", u"editable text",
    u"push button", u"check box", u"radio button", u"combo box", u"drop down", u"progress bar", u"dial",
    u"hot key field", u"slider", u"spin box", u"diagram", u"animation", u"equation", u"drop down button",
    u"menu button", u"grid drop down button", u"white space", u"page tab list", u"clock", u"split button",
    u"IP address", u"outline button"};

} // namespace

HRESULT AccessibleObjectFromWindow(HWND window, LONG objectId, REFIID iid, void** object)
{
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (objectId != OBJID_CLIENT && objectId != OBJID_TITLEBAR && objectId != OBJID_WINDOW) return E_INVALIDARG;
    if (!IsWindow(window) || window == kDesktopWindow) return E_INVALIDARG;
    try {
        CComPtr<AccessibleWindow> accessible = MakeComObject<AccessibleWindow>(window, objectId == OBJID_TITLEBAR);
        return accessible->QueryInterface(iid, object);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

UINT GetRoleTextW(DWORD role, char16_t* buffer, UINT maxCount)
{
    const std::u16string_view text = role < kRoleTexts.size() ? kRoleTexts[role] : kRoleTexts[0];
    if (buffer == nullptr) return static_cast<UINT>(text.size());
    if (maxCount == 0) return 0;
    const std::u16string_view cut = CutToUnits(text, maxCount - 1);
    std::copy(cut.begin(), cut.end(), buffer);
    buffer[cut.size()] = u'\0';
    return static_cast<UINT>(cut.size());
}

} // namespace plat::window
