// The default procedure: what a window of a system class does with a message,
// over its record. It serves DefWindowProcW in a pumping process and, in the
// sender, every window no process serves.
#include <algorithm>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/power/PowerJournal.h"
#include "platform/window/Messages.h"
#include "platform/window/WindowAttributes.h"

namespace plat::window {

namespace {

using detail::Kind;
using detail::KindOf;

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && ToUpperCopy(text.substr(0, prefix.size())) == ToUpperCopy(prefix);
}

int Selected(const WindowRecord& w)
{
    for (std::size_t i = 0; i < w.items.size(); ++i) {
        if (w.items[i].selected) return static_cast<int>(i);
    }
    return -1;
}

// Selects the one item of a combo or list box (-1: none); its text becomes a
// combo box's.
void SelectOne(WindowRecord& w, int index, Kind kind)
{
    for (std::size_t i = 0; i < w.items.size(); ++i) {
        w.items[i].selected = static_cast<int>(i) == index;
        w.items[i].focused = static_cast<int>(i) == index;
    }
    if (kind == Kind::Combo) w.title = index >= 0 ? w.items[static_cast<std::size_t>(index)].text : u"";
}

// The first item from `start` + 1 on (wrapping) that begins with the text.
int FindItem(const WindowRecord& w, WPARAM start, const char16_t* text)
{
    if (text == nullptr || w.items.empty()) return -1;
    const std::size_t n = w.items.size();
    const std::size_t first = static_cast<LPARAM>(start) < 0 || start >= n ? 0 : (start + 1) % n;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = (first + k) % n;
        if (StartsWithNoCase(w.items[i].text, text)) return static_cast<int>(i);
    }
    return -1;
}

int CopyOut(std::u16string_view text, char16_t* buffer, std::size_t room)
{
    if (buffer == nullptr || room == 0) return 0;
    const std::u16string_view cut = CutToUnits(text, room - 1);
    std::copy(cut.begin(), cut.end(), buffer);
    buffer[cut.size()] = u'\0';
    return static_cast<int>(cut.size());
}

// Runs `change` on the window's record under the table's lock; its answer.
LRESULT Change(HWND window, const std::function<LRESULT(WindowRecord&)>& change)
{
    LRESULT answer = 0;
    const DWORD rc = UpdateWindowList([&](std::vector<WindowRecord>& windows, DesktopState&) -> DWORD {
        auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowRecord& w) { return w.handle == window; });
        if (it == windows.end()) return ERROR_INVALID_WINDOW_HANDLE;
        answer = change(*it);
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) SetLastError(rc);
    return answer;
}

} // namespace

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    WindowRecord w;
    if (!detail::FindRecord(window, &w)) return 0;
    const Kind kind = KindOf(w);
    switch (message) {
    case WM_GETTEXT: return CopyOut(w.title, reinterpret_cast<char16_t*>(lParam), wParam);
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(w.title.size());
    case WM_SETTEXT: {
        const std::u16string text = lParam != 0 ? reinterpret_cast<const char16_t*>(lParam) : u"";
        if (text.size() > kMaxTitle) return 0;
        return Change(window, [&](WindowRecord& r) -> LRESULT {
            r.title = text;
            return 1;
        });
    }
    case WM_CLOSE: DestroyWindow(window); return 0;
    case WM_SYSCOMMAND:
        if ((wParam & 0xFFF0) == SC_MONITORPOWER)
            RecordPowerAction(power_action::kMonitorPower, "lParam=" + std::to_string(lParam));
        else if ((wParam & 0xFFF0) == SC_SCREENSAVE)
            RecordPowerAction(power_action::kScreenSaver, "lParam=" + std::to_string(lParam));
        return 0;
    case WM_CHAR:
        if (kind != Kind::Edit) return 0;
        return Change(window, [&](WindowRecord& r) -> LRESULT {
            const auto c = static_cast<char16_t>(wParam);
            if (c == u'\b') {
                if (!r.title.empty()) r.title.pop_back();
            } else if (r.title.size() < kMaxTitle && c != u'\r') {
                r.title += c;
            }
            return 0;
        });
    case BM_GETCHECK: return kind == Kind::Button ? static_cast<LRESULT>(w.checkState) : 0;
    case BM_SETCHECK:
        if (kind != Kind::Button || wParam > BST_INDETERMINATE) return 0;
        return Change(window, [&](WindowRecord& r) -> LRESULT {
            r.checkState = static_cast<UINT>(wParam);
            return 0;
        });
    case BM_CLICK: {
        if (kind != Kind::Button) return 0;
        const DWORD type = w.style & BS_TYPEMASK;
        if (type == BS_AUTOCHECKBOX || type == BS_AUTO3STATE || type == BS_AUTORADIOBUTTON) {
            Change(window, [&](WindowRecord& r) -> LRESULT {
                if (type == BS_AUTORADIOBUTTON) r.checkState = BST_CHECKED;
                else if (type == BS_AUTO3STATE) r.checkState = (r.checkState + 1) % 3;
                else r.checkState = r.checkState == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
                return 0;
            });
        }
        // The parent hears of the click as of a user's.
        if (w.parent != 0)
            SendMessageW(w.parent, WM_COMMAND, MAKEWPARAM(static_cast<UINT>(w.controlId), BN_CLICKED),
                         static_cast<LPARAM>(window));
        return 0;
    }
    case CB_GETCOUNT:
    case LB_GETCOUNT:
        return (kind == Kind::Combo) == (message == CB_GETCOUNT) && (kind == Kind::Combo || kind == Kind::List)
                   ? static_cast<LRESULT>(w.items.size())
                   : 0;
    case CB_GETCURSEL:
    case LB_GETCURSEL: return kind == Kind::Combo || kind == Kind::List ? Selected(w) : -1;
    case CB_SETCURSEL:
    case LB_SETCURSEL: {
        if (kind != Kind::Combo && kind != Kind::List) return -1;
        const auto index = static_cast<LPARAM>(wParam);
        const bool valid = index >= 0 && static_cast<std::size_t>(index) < w.items.size();
        Change(window, [&](WindowRecord& r) -> LRESULT {
            SelectOne(r, valid ? static_cast<int>(index) : -1, kind);
            return 0;
        });
        return valid ? index : -1;
    }
    case CB_FINDSTRING:
    case LB_FINDSTRING:
        if (kind != Kind::Combo && kind != Kind::List) return -1;
        return FindItem(w, wParam, reinterpret_cast<const char16_t*>(lParam));
    case CB_SELECTSTRING:
    case LB_SELECTSTRING: {
        if (kind != Kind::Combo && kind != Kind::List) return -1;
        const int found = FindItem(w, wParam, reinterpret_cast<const char16_t*>(lParam));
        // A text no item begins with leaves the selection as it was.
        if (found < 0) return -1;
        Change(window, [&](WindowRecord& r) -> LRESULT {
            SelectOne(r, found, kind);
            return 0;
        });
        return found;
    }
    case CB_ADDSTRING:
    case LB_ADDSTRING: {
        if ((kind != Kind::Combo && kind != Kind::List) || lParam == 0) return -1;
        const std::u16string text = reinterpret_cast<const char16_t*>(lParam);
        return Change(window, [&](WindowRecord& r) -> LRESULT {
            r.items.push_back({text, false, false});
            return static_cast<LRESULT>(r.items.size() - 1);
        });
    }
    case LVM_GETITEMCOUNT: return kind == Kind::ListView ? static_cast<LRESULT>(w.items.size()) : 0;
    case LVM_GETITEMSTATE: {
        if (kind != Kind::ListView || wParam >= w.items.size()) return 0;
        const ListItem& item = w.items[wParam];
        return static_cast<LRESULT>(((item.selected ? LVIS_SELECTED : 0) | (item.focused ? LVIS_FOCUSED : 0)) &
                                    static_cast<UINT>(lParam));
    }
    case LVM_SETITEMSTATE: {
        const auto* item = reinterpret_cast<const LVITEMW*>(lParam);
        const auto index = static_cast<LPARAM>(wParam);
        if (kind != Kind::ListView || item == nullptr || index < -1 ||
            (index >= 0 && static_cast<std::size_t>(index) >= w.items.size()))
            return 0;
        return Change(window, [&](WindowRecord& r) -> LRESULT {
            for (std::size_t i = 0; i < r.items.size(); ++i) {
                if (index >= 0 && static_cast<std::size_t>(index) != i) continue;
                if (item->stateMask & LVIS_SELECTED) r.items[i].selected = (item->state & LVIS_SELECTED) != 0;
                if (item->stateMask & LVIS_FOCUSED) {
                    const bool focus = (item->state & LVIS_FOCUSED) != 0;
                    // One item at most has the focus.
                    if (focus)
                        for (ListItem& other : r.items) other.focused = false;
                    r.items[i].focused = focus;
                }
            }
            return 1;
        });
    }
    case LVM_GETITEMTEXTW: {
        auto* item = reinterpret_cast<LVITEMW*>(lParam);
        if (kind != Kind::ListView || item == nullptr || wParam >= w.items.size() || item->cchTextMax <= 0) return 0;
        return CopyOut(item->iSubItem == 0 ? std::u16string_view(w.items[wParam].text) : std::u16string_view(),
                       item->pszText, static_cast<std::size_t>(item->cchTextMax));
    }
    default: return 0;
    }
}

} // namespace plat::window
