#include "platform/window/Input.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/base/Clock.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/com/ClassTable.h"
#include "platform/window/DisplayInput.h"

namespace plat::window {

namespace {

DWORD TickNow() { return static_cast<DWORD>(Clock().SinceBoot() / kTicksPerMillisecond); }

bool Contains(const RECT& r, LONG x, LONG y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

// The deepest visible window of the list under the point.
HWND Under(const std::vector<WindowRecord>& windows, LONG x, LONG y)
{
    HWND found = 0;
    HWND parent = 0;
    // Top-level windows later in the list lie above earlier ones; then down
    // through the children of the one found.
    for (int depth = 0; depth < 64; ++depth) {
        HWND next = 0;
        for (const WindowRecord& w : windows) {
            if (w.parent == parent && w.visible && (w.style & WS_MINIMIZE) == 0 && Contains(w.rect, x, y)) next = w.handle;
        }
        if (next == 0) break;
        found = parent = next;
    }
    return found;
}

bool IsButton(const std::vector<WindowRecord>& windows, HWND h)
{
    for (const WindowRecord& w : windows)
        if (w.handle == h) return (w.baseClass.empty() ? w.className : w.baseClass) == u"Button";
    return false;
}

struct NamedKey {
    std::u16string_view name;
    WORD vk;
    char16_t ch;
};
constexpr std::array<NamedKey, 33> kNamedKeys = {{
    {u"ENTER", VK_RETURN, u'\r'}, {u"TAB", VK_TAB, u'\t'}, {u"ESC", VK_ESCAPE, 0x1B}, {u"ESCAPE", VK_ESCAPE, 0x1B},
    {u"BACKSPACE", VK_BACK, u'\b'}, {u"BS", VK_BACK, u'\b'}, {u"BKSP", VK_BACK, u'\b'}, {u"DELETE", VK_DELETE, 0},
    {u"DEL", VK_DELETE, 0}, {u"INSERT", 0x2D, 0}, {u"INS", 0x2D, 0}, {u"HOME", 0x24, 0}, {u"END", 0x23, 0},
    {u"PGUP", 0x21, 0}, {u"PGDN", 0x22, 0}, {u"UP", 0x26, 0}, {u"DOWN", 0x28, 0}, {u"LEFT", 0x25, 0},
    {u"RIGHT", 0x27, 0}, {u"BREAK", 0x03, 0}, {u"CAPSLOCK", 0x14, 0}, {u"NUMLOCK", 0x90, 0},
    {u"SCROLLLOCK", 0x91, 0}, {u"PRTSC", 0x2C, 0}, {u"HELP", 0x2F, 0}, {u"ADD", 0x6B, u'+'},
    {u"SUBTRACT", 0x6D, u'-'}, {u"MULTIPLY", 0x6A, u'*'}, {u"DIVIDE", 0x6F, u'/'}, {u"F1", 0x70, 0},
    {u"F10", 0x79, 0}, {u"F11", 0x7A, 0}, {u"F12", 0x7B, 0},
}};

KeyStroke CharStroke(char16_t c)
{
    KeyStroke k;
    k.ch = c;
    if (c >= u'a' && c <= u'z') {
        k.vk = static_cast<WORD>(c - u'a' + u'A');
    } else if (c >= u'A' && c <= u'Z') {
        k.vk = c;
        k.shift = true;
    } else if (c >= u'0' && c <= u'9') {
        k.vk = c;
    } else if (c == u' ') {
        k.vk = 0x20;
    } else {
        k.vk = VK_PACKET;
    }
    return k;
}

bool NamedStroke(std::u16string_view name, KeyStroke* k)
{
    const std::u16string upper = ToUpperCopy(name);
    for (const NamedKey& n : kNamedKeys) {
        if (upper == n.name) {
            *k = KeyStroke{n.vk, n.ch};
            return true;
        }
    }
    // F2 to F16.
    if (upper.size() >= 2 && upper.size() <= 3 && upper[0] == u'F') {
        int n = 0;
        for (std::size_t i = 1; i < upper.size(); ++i) {
            if (upper[i] < u'0' || upper[i] > u'9') return false;
            n = n * 10 + (upper[i] - u'0');
        }
        if (n >= 1 && n <= 16) {
            *k = KeyStroke{static_cast<WORD>(0x70 + n - 1), 0};
            return true;
        }
    }
    return false;
}

// The maximum strokes a text may give ("{a 1000}" times many).
constexpr std::size_t kMaxStrokes = 65536;

class ShellObject final : public CUnknownImpl<IWshShell2> {
public:
    HRESULT SendKeys(BSTR keys, VARIANT*) override
    {
        std::size_t at = 0;
        const DWORD rc = SendKeysToFocus(keys.View(), &at);
        if (rc == ERROR_INVALID_PARAMETER) return E_INVALIDARG;
        return rc == ERROR_SUCCESS ? S_OK : E_FAIL;
    }
};

std::mutex g_shellMutex;
DWORD g_shellCookie = 0;

} // namespace

DWORD ParseSendKeys(std::u16string_view text, std::vector<KeyStroke>* strokes, std::size_t* errorAt)
{
    std::vector<KeyStroke> out;
    struct Mods {
        bool shift = false, ctrl = false, alt = false;
    };
    Mods pending;
    // The modifiers held over each open group.
    std::vector<Mods> groups;
    auto fail = [&](std::size_t at) {
        if (errorAt != nullptr) *errorAt = at;
        return ERROR_INVALID_PARAMETER;
    };
    auto emit = [&](KeyStroke k, std::size_t times) {
        k.shift = k.shift || pending.shift;
        k.ctrl = pending.ctrl;
        k.alt = pending.alt;
        for (const Mods& g : groups) {
            k.shift = k.shift || g.shift;
            k.ctrl = k.ctrl || g.ctrl;
            k.alt = k.alt || g.alt;
        }
        if (k.shift && k.ch >= u'a' && k.ch <= u'z') k.ch = static_cast<char16_t>(k.ch - u'a' + u'A');
        if (out.size() + times > kMaxStrokes) return false;
        out.insert(out.end(), times, k);
        pending = {};
        return true;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        switch (c) {
        case u'+': pending.shift = true; continue;
        case u'^': pending.ctrl = true; continue;
        case u'%': pending.alt = true; continue;
        case u'~':
            if (!emit(KeyStroke{VK_RETURN, u'\r'}, 1)) return fail(i);
            continue;
        case u'(':
            groups.push_back(pending);
            pending = {};
            continue;
        case u')':
            if (groups.empty()) return fail(i);
            groups.pop_back();
            pending = {};
            continue;
        case u'}':
        case u'[':
        case u']': return fail(i); // only inside braces
        case u'{': {
            // "{}}" and "{{}": a brace as the character itself.
            std::size_t close = text.find(u'}', i + 2);
            if (i + 1 >= text.size() || close == std::u16string_view::npos) return fail(i);
            if (text[i + 1] != u'}') close = text.find(u'}', i + 1);
            std::u16string_view inside = text.substr(i + 1, close - i - 1);
            std::size_t times = 1;
            const std::size_t space = inside.rfind(u' ');
            if (space != std::u16string_view::npos && space > 0) {
                const std::u16string_view count = inside.substr(space + 1);
                if (count.empty() || count.size() > 5) return fail(i + 1 + space + 1);
                times = 0;
                for (char16_t d : count) {
                    if (d < u'0' || d > u'9') return fail(i + 1 + space + 1);
                    times = times * 10 + static_cast<std::size_t>(d - u'0');
                }
                inside = inside.substr(0, space);
            }
            KeyStroke k;
            if (inside.size() == 1) {
                k = CharStroke(inside[0]);
            } else if (!NamedStroke(inside, &k)) {
                return fail(i + 1);
            }
            if (!emit(k, times)) return fail(i);
            i = close;
            continue;
        }
        default:
            if (!emit(CharStroke(c), 1)) return fail(i);
        }
    }
    if (!groups.empty()) return fail(text.size());
    if (pending.shift || pending.ctrl || pending.alt) return fail(text.size());
    *strokes = std::move(out);
    return ERROR_SUCCESS;
}

std::vector<KeyMessage> KeyMessagesOf(const std::vector<KeyStroke>& strokes)
{
    std::vector<KeyMessage> out;
    for (const KeyStroke& k : strokes) {
        const UINT down = k.alt ? WM_SYSKEYDOWN : WM_KEYDOWN;
        const UINT up = k.alt ? WM_SYSKEYUP : WM_KEYUP;
        if (k.alt) out.push_back({WM_SYSKEYDOWN, VK_MENU});
        if (k.ctrl) out.push_back({down, VK_CONTROL});
        if (k.shift) out.push_back({down, VK_SHIFT});
        out.push_back({down, k.vk});
        if (k.ch != 0) {
            if (k.alt)
                out.push_back({WM_SYSCHAR, k.ch});
            else if (k.ctrl)
                // Ctrl with a letter types its control character (Ctrl+C is 3).
                out.push_back({WM_CHAR, static_cast<WPARAM>(k.ch >= u'a' && k.ch <= u'z'   ? k.ch - u'a' + 1
                                                            : k.ch >= u'A' && k.ch <= u'Z' ? k.ch - u'A' + 1
                                                                                           : k.ch)});
            else
                out.push_back({WM_CHAR, k.ch});
        }
        out.push_back({up, k.vk});
        if (k.shift) out.push_back({up, VK_SHIFT});
        if (k.ctrl) out.push_back({up, VK_CONTROL});
        if (k.alt) out.push_back({WM_KEYUP, VK_MENU});
    }
    return out;
}

DWORD SendKeysToFocus(std::u16string_view keys, std::size_t* errorAt)
{
    std::vector<KeyStroke> strokes;
    if (DWORD rc = ParseSendKeys(keys, &strokes, errorAt)) return rc;
    HWND target = 0;
    const DWORD rc = UpdateWindowList([&](std::vector<WindowRecord>&, DesktopState& d) -> DWORD {
        target = d.focus != 0 ? d.focus : d.foreground;
        d.lastInputTick = TickNow();
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
    // No window has the keyboard: the keys go nowhere, as on Windows.
    if (target == 0) return ERROR_SUCCESS;
    for (const KeyMessage& m : KeyMessagesOf(strokes)) PostMessageW(target, m.message, m.wParam, 0);
    return ERROR_SUCCESS;
}

UINT SendInput(UINT count, const INPUT* inputs, int size)
{
    if (inputs == nullptr || size != static_cast<int>(sizeof(INPUT))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::vector<std::pair<HWND, std::pair<UINT, WPARAM>>> posts;
    const DWORD rc = UpdateWindowList([&](std::vector<WindowRecord>& windows, DesktopState& desktop) -> DWORD {
        for (UINT i = 0; i < count; ++i) {
            const INPUT& in = inputs[i];
            if (in.type == INPUT_MOUSE) {
                const MOUSEINPUT& m = in.mi;
                if (m.dwFlags & MOUSEEVENTF_MOVE) {
                    if (m.dwFlags & MOUSEEVENTF_ABSOLUTE) {
                        // 0..65535 spans the screen.
                        desktop.pointerX = static_cast<LONG>((static_cast<std::int64_t>(m.dx) * kScreenWidth + 32767) / 65535);
                        desktop.pointerY = static_cast<LONG>((static_cast<std::int64_t>(m.dy) * kScreenHeight + 32767) / 65535);
                    } else {
                        desktop.pointerX += m.dx;
                        desktop.pointerY += m.dy;
                    }
                    desktop.pointerX = std::clamp<LONG>(desktop.pointerX, 0, kScreenWidth - 1);
                    desktop.pointerY = std::clamp<LONG>(desktop.pointerY, 0, kScreenHeight - 1);
                }
                const HWND under = Under(windows, desktop.pointerX, desktop.pointerY);
                if (m.dwFlags & MOUSEEVENTF_LEFTDOWN) {
                    desktop.leftButtonDown = true;
                    desktop.pressedOn = under;
                }
                if ((m.dwFlags & MOUSEEVENTF_LEFTUP) && desktop.leftButtonDown) {
                    desktop.leftButtonDown = false;
                    // A click is a press and a release over the same button.
                    if (under != 0 && under == desktop.pressedOn && IsButton(windows, under))
                        posts.push_back({under, {BM_CLICK, 0}});
                    desktop.pressedOn = 0;
                }
            } else if (in.type == INPUT_KEYBOARD) {
                const KEYBDINPUT& k = in.ki;
                const HWND target = desktop.focus != 0 ? desktop.focus : desktop.foreground;
                if (target == 0) continue;
                const bool up = (k.dwFlags & KEYEVENTF_KEYUP) != 0;
                if (k.dwFlags & KEYEVENTF_UNICODE) {
                    if (!up) posts.push_back({target, {WM_CHAR, k.wScan}});
                } else {
                    posts.push_back({target, {up ? WM_KEYUP : WM_KEYDOWN, k.wVk}});
                }
            } else {
                return ERROR_INVALID_PARAMETER;
            }
        }
        desktop.lastInputTick = TickNow();
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return 0;
    }
    // Delivered outside the table's lock: a window's default procedure takes it.
    for (const auto& [window, message] : posts) PostMessageW(window, message.first, message.second, 0);
    return count;
}

namespace {

// The desktop's own state; false with the last error set when the table cannot be read.
bool ReadDesktopOrFail(DesktopState* desktop)
{
    std::vector<WindowRecord> windows;
    if (DWORD rc = ReadDesktop(&windows, desktop)) {
        SetLastError(rc);
        return false;
    }
    return true;
}

} // namespace

bool GetCursorPos(POINT* point)
{
    if (point == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    DesktopState desktop;
    if (!ReadDesktopOrFail(&desktop)) return false;
    *point = {desktop.pointerX, desktop.pointerY};
    return true;
}

bool GetLastInputInfo(LASTINPUTINFO* info)
{
    if (info == nullptr || info->cbSize != sizeof(LASTINPUTINFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    DesktopState desktop;
    if (!ReadDesktopOrFail(&desktop)) return false;
    DWORD tick = desktop.lastInputTick;
    // Where the session has a display, a person's keyboard and pointer there
    // count too: the later of the two is the last input (0 on the desktop: none yet).
    std::uint64_t display = 0;
    if (detail::DisplayLastInputTick(&display)) {
        const auto shown = static_cast<DWORD>(display);
        if (tick == 0 || static_cast<std::int32_t>(shown - tick) > 0) tick = shown;
    }
    info->dwTime = tick;
    return true;
}

HWND WindowFromPoint(POINT point)
{
    std::vector<WindowRecord> windows;
    if (!detail::ReadWindows(&windows)) return 0;
    return Under(windows, point.x, point.y);
}

HRESULT RegisterShellClass()
{
    std::lock_guard lock(g_shellMutex);
    if (g_shellCookie != 0 && IsClassRegistered(CLSID_WshShell)) return S_OK;
    // The class table holds the factory's reference from here on.
    CComPtr<CClassFactory<ShellObject>> factory = MakeComObject<CClassFactory<ShellObject>>();
    return CoRegisterClass(CLSID_WshShell, u"WScript.Shell", factory.Get(), &g_shellCookie);
}

} // namespace plat::window
