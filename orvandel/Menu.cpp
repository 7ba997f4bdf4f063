#include "orvandel/Menu.h"

#include "orvandel/Window.h"
#include "platform/base/WinError.h"
#include "platform/window/Messages.h"

namespace orvandel {

namespace w = plat::window;

namespace {

plat::DispMember FindMember(DISPID id, std::function<HRESULT(const VARIANT&, IOSMenuItem**)> find)
{
    return {u"FindMenuItem", id, DISPATCH_METHOD, 1, 0, [find](plat::CDispArgs& args) -> plat::DispResult {
                VARIANT criteria;
                if (const HRESULT hr = disp::Any(args, 0, criteria); FAILED(hr)) return hr;
                CComPtr<IOSMenuItem> item;
                const HRESULT hr = find(criteria, item.Receive());
                return disp::Object(hr, item);
            }};
}

} // namespace

std::vector<std::u16string> SplitMenuPath(std::u16string_view path)
{
    std::vector<std::u16string> segments;
    std::u16string current;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char16_t c = path[i];
        if (c == u'-' && i + 1 < path.size() && path[i + 1] == u'>') {
            segments.push_back(current);
            current.clear();
            ++i;
        } else if (c == u'&') {
            // Menu texts are compared without their ampersands.
        } else if (c == u'\\') {
            if (i + 1 < path.size()) current.push_back(path[++i]);
        } else if (c == u'-') {
            if (i + 1 < path.size()) current.push_back(c);
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) segments.push_back(current);
    return segments;
}

HRESULT MakeMenu(w::HMENU menu, w::HWND owner, IOSMenu** out)
{
    CComPtr<IOSMenu> made;
    COSMenu* impl = nullptr;
    if (const HRESULT hr = CreateLibraryObject(made, &impl); FAILED(hr)) return hr;
    impl->SetMenu(menu, owner);
    *out = made.Detach();
    return S_OK;
}

// ---- COSMenu ------------------------------------------------------------------

COSMenu::COSMenu()
    : COrvandelCollection({
          FindMember(3, [this](const VARIANT& c, IOSMenuItem** i) { return FindMenuItem(c, i); }),
          {u"GetEnumerator", 4, DISPATCH_METHOD, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               CComPtr<IEnumMenu> e;
               const HRESULT hr = GetEnumerator(e.Receive());
               return disp::Object(hr, e);
           }},
      })
{
}

HRESULT COSMenu::LoadItems()
{
    if (m_loaded) return S_OK;
    // The menu is read from one state of the desktop.
    HRESULT result = E_FAIL;
    WithDesktopSnapshot([&] { result = ReadItems(); });
    return result;
}

HRESULT COSMenu::ReadItems()
{
    if (m_menu == 0) return Errors::DispatchError(E_FAIL);
    const int count = w::GetMenuItemCount(m_menu);
    if (count == -1) return Errors::DispatchWin32Error(LastErrorOr(ERROR_INVALID_MENU_HANDLE), u"GetMenuItemCount");
    // The items join the collection together, so a load that fails leaves none.
    std::vector<CComPtr<IOSMenuItem>> loaded;
    for (int position = 0; position < count; ++position) {
        const UINT id = w::GetMenuItemID(m_menu, position);
        char16_t buffer[256] = {};
        const int length = w::GetMenuStringW(m_menu, static_cast<UINT>(position), buffer, 256, w::MF_BYPOSITION);
        if (length <= 0) continue;
        std::u16string text;
        for (int i = 0; i < length; ++i)
            if (buffer[i] != u'&') text.push_back(buffer[i]);
        CComPtr<IOSMenuItem> item;
        COSMenuItem* impl = nullptr;
        if (const HRESULT hr = CreateLibraryObject(item, &impl); FAILED(hr)) return Errors::DispatchError(hr);
        impl->SetItem(m_menu, m_owner, id, position, std::move(text));
        loaded.push_back(std::move(item));
    }
    for (const auto& item : loaded)
        if (const HRESULT hr = Items::Add(item.Get()); FAILED(hr)) return Errors::DispatchError(hr);
    m_loaded = true;
    return S_OK;
}

HRESULT COSMenu::Count(ULONG* count)
{
    if (count == nullptr) return Errors::DispatchError(E_POINTER);
    *count = 0;
    if (const HRESULT hr = LoadItems(); FAILED(hr)) return hr;
    return Items::Count(count);
}

HRESULT COSMenu::Item(ULONG index, IOSMenuItem** item)
{
    if (item == nullptr) return Errors::DispatchError(E_POINTER);
    *item = nullptr;
    if (const HRESULT hr = LoadItems(); FAILED(hr)) return hr;
    return Items::Item(index, item);
}

HRESULT COSMenu::GetEnumerator(IEnumMenu** enumerator)
{
    if (enumerator == nullptr) return Errors::DispatchError(E_POINTER);
    *enumerator = nullptr;
    if (const HRESULT hr = LoadItems(); FAILED(hr)) return hr;
    return Errors::DispatchError(MakeEnumerator<CEnumMenu>(static_cast<Items*>(this), enumerator));
}

HRESULT COSMenu::FindMenuItem(const VARIANT& criteria, IOSMenuItem** item)
{
    if (item == nullptr) return Errors::DispatchError(E_POINTER);
    *item = nullptr;
    if (const HRESULT hr = LoadItems(); FAILED(hr)) return hr;
    ULONG count = 0;
    Items::Count(&count);
    if (criteria.Type() == VT_BSTR) {
        for (ULONG i = 0; i < count; ++i) {
            CComPtr<IOSMenuItem> candidate;
            Items::Item(i, candidate.Receive());
            BSTR text;
            if (const HRESULT hr = candidate->get_Text(&text); FAILED(hr)) {
                LogGlobal(qxlog::Error(), u"COSMenuItem::get_Text failed with hr = 0x{0:%x}", static_cast<std::uint32_t>(hr));
                text = BSTR(u"");
            }
            // A case-sensitive comparison of the whole texts.
            if (criteria.BstrVal().View() == text.View()) {
                *item = candidate.Detach();
                return S_OK;
            }
        }
        return S_FALSE;
    }
    VARIANT asInt;
    if (FAILED(plat::VariantChangeType(&asInt, &criteria, 0, VT_I4))) return Errors::DispatchError(DISP_E_TYPEMISMATCH);
    for (ULONG i = 0; i < count; ++i) {
        CComPtr<IOSMenuItem> candidate;
        Items::Item(i, candidate.Receive());
        LONG position = 0;
        if (const HRESULT hr = candidate->get_Position(&position); FAILED(hr)) return Errors::DispatchError(hr);
        if (position == asInt.IntVal()) {
            *item = candidate.Detach();
            return S_OK;
        }
    }
    return S_FALSE;
}

// ---- COSMenuItem --------------------------------------------------------------

COSMenuItem::COSMenuItem()
    : COrvandelObject({
          {u"ID", 1, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               ULONG id = 0;
               const HRESULT hr = get_ID(&id);
               return disp::Result(hr, VARIANT::FromUI4(id));
           }},
          {u"Position", 2, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               LONG p = 0;
               const HRESULT hr = get_Position(&p);
               return disp::Result(hr, VARIANT::FromI4(p));
           }},
          {u"Text", 3, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               BSTR t;
               const HRESULT hr = get_Text(&t);
               return disp::Result(hr, VARIANT::FromBstr(t));
           }},
          {u"GetMenu", 4, DISPATCH_METHOD, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               CComPtr<IOSMenu> m;
               const HRESULT hr = GetMenu(m.Receive());
               return disp::Object(hr, m);
           }},
          {u"Select", 5, DISPATCH_METHOD, 1, 0,
           [this](plat::CDispArgs& args) -> plat::DispResult {
               VARIANT_BOOL wait = VARIANT_FALSE;
               if (const HRESULT hr = disp::Bool(args, 0, wait); FAILED(hr)) return hr;
               return Select(wait);
           }},
          {u"Checked", 6, DISPATCH_PROPERTYGET, 0, 0,
           [this](plat::CDispArgs&) -> plat::DispResult {
               VARIANT_BOOL b = VARIANT_FALSE;
               const HRESULT hr = get_Checked(&b);
               return disp::Result(hr, disp::FromBool(b));
           }},
          FindMember(7, [this](const VARIANT& c, IOSMenuItem** i) { return FindMenuItem(c, i); }),
      })
{
}

HRESULT COSMenuItem::get_ID(ULONG* id)
{
    if (id == nullptr) return Errors::DispatchError(E_POINTER);
    *id = m_id;
    return S_OK;
}

HRESULT COSMenuItem::get_Position(LONG* position)
{
    if (position == nullptr) return Errors::DispatchError(E_POINTER);
    *position = m_position;
    return S_OK;
}

HRESULT COSMenuItem::get_Text(BSTR* text)
{
    if (text == nullptr) return Errors::DispatchError(E_POINTER);
    *text = BSTR(m_text);
    return S_OK;
}

HRESULT COSMenuItem::GetMenu(IOSMenu** menu)
{
    if (menu == nullptr) return Errors::DispatchError(E_POINTER);
    *menu = nullptr;
    const w::HMENU sub = w::GetSubMenu(m_menu, m_position);
    if (sub == 0) return S_FALSE;
    return Errors::DispatchError(MakeMenu(sub, m_owner, menu));
}

HRESULT COSMenuItem::get_Checked(VARIANT_BOOL* checked)
{
    if (checked == nullptr) return Errors::DispatchError(E_POINTER);
    *checked = VARIANT_FALSE;
    const UINT state = w::GetMenuState(m_menu, static_cast<UINT>(m_position), w::MF_BYPOSITION);
    if (state == 0xFFFFFFFFu) return Errors::DispatchError(E_FAIL);
    *checked = (state & w::MF_CHECKED) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT COSMenuItem::FindMenuItem(const VARIANT& criteria, IOSMenuItem** item)
{
    if (item == nullptr) return Errors::DispatchError(E_POINTER);
    *item = nullptr;
    CComPtr<IOSMenu> sub;
    const HRESULT hr = GetMenu(sub.Receive());
    if (hr != S_OK) return hr;
    return Errors::DispatchError(sub->FindMenuItem(criteria, item));
}

HRESULT COSMenuItem::Select(VARIANT_BOOL waitForReturn)
{
    const w::WPARAM command = m_id & 0xFFFF;
    if (waitForReturn != VARIANT_FALSE) {
        // Returns once the owner has handled the command, or ends, or the script is stopped.
        const w::LRESULT answer = w::SendMessageW(m_owner, w::WM_COMMAND, command, 0);
        Log(qxlog::Debug(), u"SendMessage lResult = {0:%ld}", static_cast<std::int64_t>(answer));
        return S_OK;
    }
    const bool posted = w::PostMessageW(m_owner, w::WM_COMMAND, command, 0);
    Log(qxlog::Debug(), u"PostMessage result = {0:%d}", posted ? 1 : 0);
    if (!posted) return Errors::DispatchWin32Error(LastErrorOr(ERROR_INVALID_WINDOW_HANDLE), u"PostMessage");
    return S_OK;
}

// ---- the path of a window's menu ----------------------------------------------

HRESULT COSWindow::GetMenuItemByPath(const BSTR& path, IOSMenuItem** item)
{
    if (item == nullptr) return Errors::DispatchError(E_POINTER);
    *item = nullptr;
    // The whole walk reads one state of the desktop.
    HRESULT result = E_FAIL;
    WithDesktopSnapshot([&] { result = WalkMenuPath(path, item); });
    return result;
}

HRESULT COSWindow::WalkMenuPath(const BSTR& path, IOSMenuItem** item)
{
    CComPtr<IOSMenu> bar;
    HRESULT hr = GetMenu(bar.Receive());
    if (FAILED(hr)) return Errors::DispatchError(hr);
    if (hr == S_FALSE) return S_FALSE;
    const std::vector<std::u16string> segments = SplitMenuPath(path.View());
    if (segments.empty()) return Errors::DispatchError(E_INVALIDARG);
    CComPtr<IOSMenuItem> found;
    hr = bar->FindMenuItem(VARIANT::FromBstr(BSTR(segments[0])), found.Receive());
    if (FAILED(hr)) return Errors::DispatchError(hr);
    if (hr == S_FALSE) return S_FALSE;
    for (std::size_t i = 1; i < segments.size(); ++i) {
        CComPtr<IOSMenuItem> next;
        hr = found->FindMenuItem(VARIANT::FromBstr(BSTR(segments[i])), next.Receive());
        if (FAILED(hr)) return Errors::DispatchError(hr);
        if (hr == S_FALSE) return S_FALSE;
        found = std::move(next);
    }
    *item = found.Detach();
    return S_OK;
}

} // namespace orvandel
