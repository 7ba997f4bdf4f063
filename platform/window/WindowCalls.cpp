#include "platform/window/WindowCalls.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/CheckedFile.h"
#include "platform/window/ClassTable.h"

namespace plat::window {

namespace {

constexpr std::array<std::u16string_view, 7> kSystemClasses = {
    u"Button", u"Edit", u"Static", u"ComboBox", u"ListBox", u"SysListView32", u"#32770"};

bool SameText(std::u16string_view a, std::u16string_view b)
{
    return a.size() == b.size() && ToUpperCopy(a) == ToUpperCopy(b);
}

WindowRecord* Find(std::vector<WindowRecord>& windows, HWND handle)
{
    auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowRecord& w) { return w.handle == handle; });
    return it == windows.end() ? nullptr : &*it;
}

bool Fail(DWORD error)
{
    SetLastError(error);
    return false;
}

} // namespace

std::uint64_t detail::ProcessStartTicks(DWORD pid)
{
    files::CheckedFile file = files::CheckedFile::OpenForRead("/proc/" + std::to_string(pid) + "/stat", 4096);
    std::string text;
    if (!file || file.ReadAll(text) != ERROR_SUCCESS) return 0;
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Field 22; the fields after the command start with field 3.
    std::size_t pos = close + 2;
    for (int field = 3; field < 22 && pos != std::string::npos; ++field) {
        pos = text.find(' ', pos);
        if (pos != std::string::npos) ++pos;
    }
    if (pos == std::string::npos) return 0;
    return std::strtoull(text.c_str() + pos, nullptr, 10);
}

namespace {

void CollectDescendants(const std::vector<WindowRecord>& windows, HWND of, std::vector<HWND>* out)
{
    for (const WindowRecord& w : windows) {
        if (w.parent == of && w.handle != of && std::find(out->begin(), out->end(), w.handle) == out->end()) {
            out->push_back(w.handle);
            CollectDescendants(windows, w.handle, out);
        }
    }
}

// A menu's items by its handle, among every window's menus.
const std::vector<MenuItem>* FindMenuItems(const std::vector<MenuItem>& items, HMENU menu)
{
    for (const MenuItem& item : items) {
        if (item.submenu == menu) return &item.items;
        if (const std::vector<MenuItem>* found = FindMenuItems(item.items, menu)) return found;
    }
    return nullptr;
}

bool FindMenu(HMENU menu, std::vector<WindowRecord>* windows, const std::vector<MenuItem>** items)
{
    if (menu == 0 || !detail::ReadWindows(windows)) return Fail(ERROR_INVALID_MENU_HANDLE);
    for (const WindowRecord& w : *windows) {
        if (w.menu == 0) continue;
        if (w.menu == menu) {
            *items = &w.menuItems;
            return true;
        }
        if ((*items = FindMenuItems(w.menuItems, menu)) != nullptr) return true;
    }
    return Fail(ERROR_INVALID_MENU_HANDLE);
}

// The item at a position, or with a command id anywhere below the menu.
const MenuItem* FindMenuItem(const std::vector<MenuItem>& items, UINT item, UINT flags)
{
    if (flags & MF_BYPOSITION) return item < items.size() ? &items[item] : nullptr;
    for (const MenuItem& m : items) {
        if (m.submenu == 0 && !m.separator && m.id == item) return &m;
        if (const MenuItem* found = FindMenuItem(m.items, item, flags)) return found;
    }
    return nullptr;
}

} // namespace

namespace detail {

std::u16string SystemClass(std::u16string_view className)
{
    for (std::u16string_view known : kSystemClasses) {
        if (SameText(known, className)) return std::u16string(known);
    }
    return {};
}

} // namespace detail

HWND CreateWindowExW(DWORD, const char16_t* className, const char16_t* windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menuOrId)
{
    if (className == nullptr) {
        Fail(ERROR_CANNOT_FIND_WND_CLASS);
        return 0;
    }
    WindowRecord w;
    w.processId = static_cast<DWORD>(::getpid());
    w.threadId = 0;
    w.className = className;
    w.title = windowName != nullptr ? windowName : u"";
    if (w.className.size() > kMaxClassName || w.title.size() > kMaxTitle) {
        Fail(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string system = detail::SystemClass(w.className);
    if (!system.empty()) {
        w.className = system;
    } else {
        ClassInfo info;
        if (!FindRegisteredClass(w.className, &info)) {
            Fail(ERROR_CANNOT_FIND_WND_CLASS);
            return 0;
        }
        w.className = info.name;
        w.baseClass = info.baseClass;
    }
    w.visible = (style & WS_VISIBLE) != 0;
    w.style = style;
    w.rect = {x, y, x + width, y + height};
    w.served = true;
    w.processStart = detail::ProcessStartTicks(w.processId);
    if ((style & WS_CHILD) == 0 && menuOrId != 0) {
        if (!detail::TakePendingMenu(menuOrId, &w.menuItems)) {
            Fail(ERROR_INVALID_MENU_HANDLE);
            return 0;
        }
        w.menu = menuOrId;
    }
    HWND created = 0;
    const DWORD rc = UpdateWindowList([&](std::vector<WindowRecord>& windows, DesktopState& desktop) -> DWORD {
        if (parent != 0) {
            const WindowRecord* p = Find(windows, parent);
            if (p == nullptr) return ERROR_INVALID_WINDOW_HANDLE;
            w.parent = parent;
            // A child's rectangle is kept in screen coordinates.
            w.rect = {p->rect.left + x, p->rect.top + y, p->rect.left + x + width, p->rect.top + y + height};
        }
        if ((style & WS_CHILD) != 0) w.controlId = static_cast<int>(menuOrId);
        w.handle = desktop.next;
        desktop.next += 2;
        windows.push_back(w);
        created = w.handle;
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) {
        if (w.menu != 0) detail::ReturnPendingMenu(w.menu, std::move(w.menuItems));
        Fail(rc);
        return 0;
    }
    return created;
}

bool DestroyWindow(HWND window)
{
    std::vector<std::pair<HWND, WNDPROC>> told;
    const DWORD self = static_cast<DWORD>(::getpid());
    const DWORD rc = UpdateWindowList([&](std::vector<WindowRecord>& windows, DesktopState& desktop) -> DWORD {
        if (Find(windows, window) == nullptr) return ERROR_INVALID_WINDOW_HANDLE;
        std::vector<HWND> gone{window};
        CollectDescendants(windows, window, &gone);
        for (HWND h : gone) {
            const WindowRecord* w = Find(windows, h);
            if (!w->served || w->processId != self) continue;
            if (WNDPROC proc = WindowProcedureOf(h, w->className)) told.emplace_back(h, proc);
        }
        std::erase_if(windows, [&](const WindowRecord& w) {
            return std::find(gone.begin(), gone.end(), w.handle) != gone.end();
        });
        if (std::find(gone.begin(), gone.end(), desktop.foreground) != gone.end()) desktop.foreground = 0;
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return Fail(rc);
    // This process's procedures hear of their windows' end (outside the table's lock).
    for (const auto& [h, proc] : told) {
        proc(h, 0x0002 /* WM_DESTROY */, 0, 0);
        SetWindowLongPtrW(h, GWLP_WNDPROC, 0);
    }
    return true;
}

HWND FindWindowW(const char16_t* className, const char16_t* windowName)
{
    std::vector<WindowRecord> windows;
    if (!detail::ReadWindows(&windows)) return 0;
    for (const WindowRecord& w : windows) {
        if (w.parent != 0) continue;
        if (className != nullptr && !SameText(w.className, className)) continue;
        if (windowName != nullptr && w.title != windowName) continue;
        return w.handle;
    }
    SetLastError(ERROR_SUCCESS);
    return 0;
}

HWND GetParent(HWND window)
{
    WindowRecord w;
    if (!detail::FindRecord(window, &w)) return 0;
    return w.parent;
}

int GetDlgCtrlID(HWND window)
{
    WindowRecord w;
    if (!detail::FindRecord(window, &w)) return 0;
    return w.parent != 0 ? w.controlId : 0;
}

HWND GetDlgItem(HWND dialog, int controlId)
{
    std::vector<WindowRecord> windows;
    if (!detail::ReadWindows(&windows)) return 0;
    if (Find(windows, dialog) == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE), 0;
    for (const WindowRecord& w : windows) {
        if (w.parent == dialog && w.controlId == controlId) return w.handle;
    }
    Fail(ERROR_CONTROL_ID_NOT_FOUND);
    return 0;
}

bool IsWindow(HWND window)
{
    const DWORD saved = GetLastError();
    WindowRecord w;
    const bool known = window == kDesktopWindow || detail::FindRecord(window, &w);
    SetLastError(saved);
    return known;
}

bool GetWindowInfo(HWND window, WINDOWINFO* info)
{
    if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    WindowRecord w;
    if (window == kDesktopWindow) {
        w.rect = {0, 0, kScreenWidth, kScreenHeight};
        w.style = WS_VISIBLE;
    } else if (!detail::FindRecord(window, &w)) {
        return false;
    }
    const DWORD size = info->cbSize;
    *info = WINDOWINFO{};
    info->cbSize = size;
    info->rcWindow = w.rect;
    info->rcClient = w.rect;
    info->dwStyle = w.style | (w.visible ? WS_VISIBLE : 0);
    info->wCreatorVersion = 0x0400;
    return true;
}

UINT RealGetWindowClassW(HWND window, char16_t* buffer, UINT maxCount)
{
    WindowRecord w;
    if (!detail::FindRecord(window, &w)) return 0;
    if (buffer == nullptr || maxCount == 0) return Fail(ERROR_INVALID_PARAMETER), 0;
    const std::u16string& real = w.baseClass.empty() ? w.className : w.baseClass;
    const std::u16string_view cut = CutToUnits(real, maxCount - 1);
    std::copy(cut.begin(), cut.end(), buffer);
    buffer[cut.size()] = u'\0';
    return static_cast<UINT>(cut.size());
}

bool GetWindowRect(HWND window, RECT* rect)
{
    if (rect == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (window == kDesktopWindow) {
        *rect = {0, 0, kScreenWidth, kScreenHeight};
        return true;
    }
    WindowRecord w;
    if (!detail::FindRecord(window, &w)) return false;
    *rect = w.rect;
    return true;
}

HWND GetDesktopWindow() { return kDesktopWindow; }

bool SetForegroundWindow(HWND window)
{
    const DWORD rc = UpdateWindowList([&](std::vector<WindowRecord>& windows, DesktopState& desktop) -> DWORD {
        const WindowRecord* w = Find(windows, window);
        if (w == nullptr) return ERROR_INVALID_WINDOW_HANDLE;
        // The foreground is a top-level window: a control brings up its own.
        while (w->parent != 0) {
            const WindowRecord* up = Find(windows, w->parent);
            if (up == nullptr || up == w) break;
            w = up;
        }
        desktop.foreground = w->handle;
        return ERROR_SUCCESS;
    });
    return rc == ERROR_SUCCESS || Fail(rc);
}

HWND GetForegroundWindow()
{
    std::vector<WindowRecord> windows;
    DesktopState desktop;
    if (ReadDesktop(&windows, &desktop) != ERROR_SUCCESS) return 0;
    return Find(windows, desktop.foreground) != nullptr ? desktop.foreground : 0;
}

bool CloseWindow(HWND window)
{
    const DWORD rc = UpdateWindowList([&](std::vector<WindowRecord>& windows, DesktopState&) -> DWORD {
        WindowRecord* w = Find(windows, window);
        if (w == nullptr) return ERROR_INVALID_WINDOW_HANDLE;
        w->style |= WS_MINIMIZE;
        return ERROR_SUCCESS;
    });
    return rc == ERROR_SUCCESS || Fail(rc);
}

UINT IsDlgButtonChecked(HWND dialog, int buttonId)
{
    const HWND button = GetDlgItem(dialog, buttonId);
    if (button == 0) return 0;
    WindowRecord w;
    if (!detail::FindRecord(button, &w)) return 0;
    return w.checkState;
}

bool CheckDlgButton(HWND dialog, int buttonId, UINT check)
{
    if (check > BST_INDETERMINATE) return Fail(ERROR_INVALID_PARAMETER);
    const DWORD rc = UpdateWindowList([&](std::vector<WindowRecord>& windows, DesktopState&) -> DWORD {
        if (Find(windows, dialog) == nullptr) return ERROR_INVALID_WINDOW_HANDLE;
        for (WindowRecord& w : windows) {
            if (w.parent == dialog && w.controlId == buttonId) {
                w.checkState = check;
                return ERROR_SUCCESS;
            }
        }
        return ERROR_CONTROL_ID_NOT_FOUND;
    });
    return rc == ERROR_SUCCESS || Fail(rc);
}

bool GetComboBoxInfo(HWND window, COMBOBOXINFO* info)
{
    if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    WindowRecord w;
    if (!detail::FindRecord(window, &w)) return false;
    const std::u16string& real = w.baseClass.empty() ? w.className : w.baseClass;
    if (real != u"ComboBox" || info->cbSize != sizeof(COMBOBOXINFO)) return Fail(ERROR_INVALID_PARAMETER);
    *info = COMBOBOXINFO{};
    info->rcItem = w.rect;
    info->hwndCombo = window;
    info->hwndItem = window;
    info->hwndList = window;
    return true;
}

DWORD GetListBoxInfo(HWND window)
{
    WindowRecord w;
    if (!detail::FindRecord(window, &w)) return 0;
    const std::u16string& real = w.baseClass.empty() ? w.className : w.baseClass;
    if (real != u"ListBox") return 0;
    return static_cast<DWORD>(std::max<std::size_t>(w.items.size(), 1));
}

HMENU GetMenu(HWND window)
{
    WindowRecord w;
    if (!detail::FindRecord(window, &w)) return 0;
    return w.menu;
}

int GetMenuItemCount(HMENU menu)
{
    std::vector<WindowRecord> windows;
    const std::vector<MenuItem>* items = nullptr;
    if (!FindMenu(menu, &windows, &items)) return -1;
    return static_cast<int>(items->size());
}

UINT GetMenuItemID(HMENU menu, int position)
{
    std::vector<WindowRecord> windows;
    const std::vector<MenuItem>* items = nullptr;
    if (!FindMenu(menu, &windows, &items)) return 0xFFFFFFFF;
    if (position < 0 || static_cast<std::size_t>(position) >= items->size()) return 0xFFFFFFFF;
    const MenuItem& item = (*items)[static_cast<std::size_t>(position)];
    if (item.submenu != 0) return 0xFFFFFFFF;
    return item.separator ? 0 : item.id;
}

int GetMenuStringW(HMENU menu, UINT item, char16_t* buffer, int maxCount, UINT flags)
{
    std::vector<WindowRecord> windows;
    const std::vector<MenuItem>* items = nullptr;
    if (!FindMenu(menu, &windows, &items)) return 0;
    const MenuItem* found = FindMenuItem(*items, item, flags);
    if (found == nullptr || found->separator) return 0;
    // No buffer: the length the text needs.
    if (buffer == nullptr || maxCount <= 0) return static_cast<int>(found->text.size());
    const std::u16string_view cut = CutToUnits(found->text, static_cast<std::size_t>(maxCount) - 1);
    std::copy(cut.begin(), cut.end(), buffer);
    buffer[cut.size()] = u'\0';
    return static_cast<int>(cut.size());
}

HMENU GetSubMenu(HMENU menu, int position)
{
    std::vector<WindowRecord> windows;
    const std::vector<MenuItem>* items = nullptr;
    if (!FindMenu(menu, &windows, &items)) return 0;
    if (position < 0 || static_cast<std::size_t>(position) >= items->size()) return 0;
    return (*items)[static_cast<std::size_t>(position)].submenu;
}

UINT GetMenuState(HMENU menu, UINT item, UINT flags)
{
    std::vector<WindowRecord> windows;
    const std::vector<MenuItem>* items = nullptr;
    if (!FindMenu(menu, &windows, &items)) return 0xFFFFFFFF;
    const MenuItem* found = FindMenuItem(*items, item, flags);
    if (found == nullptr) return 0xFFFFFFFF;
    if (found->submenu != 0)
        return MF_POPUP | (static_cast<UINT>(std::min<std::size_t>(found->items.size(), 255)) << 8) |
               (found->checked ? MF_CHECKED : 0);
    return (found->separator ? MF_SEPARATOR : 0) | (found->checked ? MF_CHECKED : 0);
}

} // namespace plat::window
