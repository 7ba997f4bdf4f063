// CreateMenu and AppendMenuW. A menu this process made and has not yet given a
// window lives in the process, as a Windows menu belongs to the process that
// made it; once a window has it (CreateWindowExW's menu) it is part of that
// window's record, where AppendMenuW changes it in place.
#include <algorithm>
#include <map>
#include <mutex>

#include "platform/base/WinError.h"
#include "platform/window/WindowCalls.h"

namespace plat::window {

namespace {

struct PendingMenus {
    std::mutex mutex;
    std::map<HMENU, std::vector<MenuItem>> menus;
};

PendingMenus& Pending()
{
    static PendingMenus pending;
    return pending;
}

bool Refuse(DWORD error)
{
    SetLastError(error);
    return false;
}

// The item list of a menu somewhere in the windows' records.
std::vector<MenuItem>* FindItems(std::vector<MenuItem>& items, HMENU menu)
{
    for (MenuItem& item : items) {
        if (item.submenu == menu) return &item.items;
        if (std::vector<MenuItem>* found = FindItems(item.items, menu)) return found;
    }
    return nullptr;
}

std::vector<MenuItem>* FindItems(std::vector<WindowRecord>& windows, HMENU menu)
{
    for (WindowRecord& w : windows) {
        if (w.menu == 0) continue;
        if (w.menu == menu) return &w.menuItems;
        if (std::vector<MenuItem>* found = FindItems(w.menuItems, menu)) return found;
    }
    return nullptr;
}

} // namespace

HMENU CreateMenu()
{
    HMENU menu = 0;
    // The handle comes from the desktop's, so it names nothing else there.
    const DWORD rc = UpdateWindowList([&](std::vector<WindowRecord>&, DesktopState& desktop) -> DWORD {
        menu = desktop.next;
        desktop.next += 2;
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return 0;
    }
    PendingMenus& pending = Pending();
    std::lock_guard lock(pending.mutex);
    pending.menus[menu];
    return menu;
}

bool AppendMenuW(HMENU menu, UINT flags, std::uintptr_t idNewItem, const char16_t* newItem)
{
    MenuItem item;
    item.separator = (flags & MF_SEPARATOR) != 0;
    item.checked = (flags & MF_CHECKED) != 0;
    if (!item.separator && newItem != nullptr) item.text = newItem;
    if (item.text.size() > kMaxTitle) return Refuse(ERROR_INVALID_PARAMETER);
    PendingMenus& pending = Pending();
    std::lock_guard lock(pending.mutex);
    if (flags & MF_POPUP) {
        // The submenu joins its parent: it can be appended once.
        const auto sub = pending.menus.find(static_cast<HMENU>(idNewItem));
        if (sub == pending.menus.end() || sub->first == menu) return Refuse(ERROR_INVALID_MENU_HANDLE);
        item.submenu = sub->first;
        item.items = sub->second;
    } else if (!item.separator) {
        item.id = static_cast<UINT>(idNewItem);
    }
    const HMENU submenu = item.submenu;
    const auto own = pending.menus.find(menu);
    if (own != pending.menus.end()) {
        own->second.push_back(std::move(item));
    } else {
        const DWORD rc = UpdateWindowList([&](std::vector<WindowRecord>& windows, DesktopState&) -> DWORD {
            std::vector<MenuItem>* items = menu == 0 ? nullptr : FindItems(windows, menu);
            if (items == nullptr) return ERROR_INVALID_MENU_HANDLE;
            items->push_back(item);
            return ERROR_SUCCESS;
        });
        if (rc != ERROR_SUCCESS) return Refuse(rc);
    }
    if (submenu != 0) pending.menus.erase(submenu);
    return true;
}

bool detail::TakePendingMenu(HMENU menu, std::vector<MenuItem>* items)
{
    PendingMenus& pending = Pending();
    std::lock_guard lock(pending.mutex);
    const auto it = pending.menus.find(menu);
    if (it == pending.menus.end()) return false;
    *items = std::move(it->second);
    pending.menus.erase(it);
    return true;
}

void detail::ReturnPendingMenu(HMENU menu, std::vector<MenuItem> items)
{
    PendingMenus& pending = Pending();
    std::lock_guard lock(pending.mutex);
    pending.menus[menu] = std::move(items);
}

} // namespace plat::window
