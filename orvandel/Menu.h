#pragma once
// The classic menus of an application: COSMenu, the items of one menu handle
// (read once, on first use), and COSMenuItem, which reports its id, position,
// text (ampersands removed) and check mark, opens its submenu and is selected by
// sending or posting WM_COMMAND to the owner window.
#include <string>
#include <vector>

#include "common/QXLog.h"
#include "orvandel/Collections.h"
#include "platform/window/WindowCalls.h"

namespace orvandel {

class COSMenu final : public COrvandelCollection<COSMenu, IOSMenu, IOSMenuItem, CLSID_OSMenu, true> {
public:
    COSMenu();

    void SetMenu(plat::window::HMENU menu, plat::window::HWND owner) noexcept
    {
        m_menu = menu;
        m_owner = owner;
    }

    HRESULT Count(ULONG* count) override;
    HRESULT Item(ULONG index, IOSMenuItem** item) override;
    HRESULT FindMenuItem(const VARIANT& criteria, IOSMenuItem** item) override;
    HRESULT GetEnumerator(IEnumMenu** enumerator) override;

private:
    HRESULT LoadItems();
    HRESULT ReadItems();

    plat::window::HMENU m_menu = 0;
    plat::window::HWND m_owner = 0;
    bool m_loaded = false;
};

class COSMenuItem final : public COrvandelObject<COSMenuItem, IOSMenuItem, CLSID_OSMenuItem, ISupportErrorInfo> {
public:
    COSMenuItem();

    void SetItem(plat::window::HMENU menu, plat::window::HWND owner, ULONG id, LONG position, std::u16string text)
    {
        m_menu = menu;
        m_owner = owner;
        m_id = id;
        m_position = position;
        m_text = std::move(text);
    }

    HRESULT get_ID(ULONG* id) override;
    HRESULT get_Position(LONG* position) override;
    HRESULT get_Text(BSTR* text) override;
    HRESULT GetMenu(IOSMenu** menu) override;
    HRESULT Select(VARIANT_BOOL waitForReturn) override;
    HRESULT get_Checked(VARIANT_BOOL* checked) override;
    HRESULT FindMenuItem(const VARIANT& criteria, IOSMenuItem** item) override;
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override { return iid == IOSMenuItem::kIID ? S_OK : S_FALSE; }

private:
    plat::window::HMENU m_menu = 0;
    plat::window::HWND m_owner = 0;
    ULONG m_id = 0;
    LONG m_position = 0;
    std::u16string m_text;

    QX_CLASS_LOGGER("Orvandel.MenuItem")
};

// A new menu object for the handle, owned by the window.
HRESULT MakeMenu(plat::window::HMENU menu, plat::window::HWND owner, IOSMenu** out);

// The segments of a menu path ("File->Save As"): "->" separates, "&" is dropped,
// "\" takes the next character as it is; none for a path without a segment.
std::vector<std::u16string> SplitMenuPath(std::u16string_view path);

} // namespace orvandel
