#include "platform/tool/WindowCommand.h"

#include <charconv>
#include <cstdio>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/tool/ToolStatus.h"
#include "platform/window/Input.h"
#include "platform/window/Messages.h"
#include "platform/window/WindowList.h"

namespace plat::tool {
namespace {

const char* const kUsageText =
    "usage: kplat window [/session <ID>] [list]\n"
    "       kplat window [/session <ID>] add <PID> <CLASS> [<TITLE>] [/hidden]\n"
    "       kplat window [/session <ID>] remove <HANDLE>\n"
    "       kplat window [/session <ID>] click <HANDLE>\n"
    "       kplat window [/session <ID>] text <HANDLE> [<TEXT>]\n"
    "       kplat window [/session <ID>] select <HANDLE> <TEXT>\n"
    "       kplat window [/session <ID>] post <HANDLE|broadcast> <MESSAGE> [<WPARAM> <LPARAM>]\n"
    "       kplat window [/session <ID>] post <HANDLE|broadcast> syscommand monitorpower off|low|on\n"
    "       kplat window [/session <ID>] input move <X> <Y> | click | keys <KEYS>\n";

int Usage(std::ostream& err, const std::string& why) { return UsageError(err, why, kUsageText); }

int Failure(std::ostream& err, DWORD code)
{
    const std::string text = Utf16ToUtf8(SystemMessageText(code));
    err << "ERROR: " << (text.empty() ? "Unknown error" : text) << " (" << code << ")\n";
    return kFailed;
}

// Decimal, or hexadecimal after 0x.
bool ParseNumber(const std::string& text, std::uint32_t* value)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, *value, hex ? 16 : 10);
    return first != last && ec == std::errc() && end == last;
}

std::string HandleText(window::HWND handle)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(handle));
    return text;
}

void ListMenu(const std::vector<window::MenuItem>& items, const std::string& indent, std::ostream& out)
{
    for (const window::MenuItem& m : items) {
        out << indent << "menu\t";
        if (m.separator)
            out << "-";
        else
            out << (m.submenu != 0 ? HandleText(m.submenu) : std::to_string(m.id)) << '\t' << Utf16ToUtf8(m.text)
                << (m.checked ? "\tchecked" : "");
        out << '\n';
        ListMenu(m.items, indent + "  ", out);
    }
}

// A window's line, its menu and its children, each level two spaces in.
void ListTree(const std::vector<window::WindowRecord>& windows, const window::WindowRecord& w,
              const std::string& indent, int depth, std::ostream& out)
{
    out << indent << HandleText(w.handle) << '\t' << w.processId << '\t' << (w.visible ? "visible" : "hidden") << '\t'
        << Utf16ToUtf8(w.className) << '\t' << Utf16ToUtf8(w.title) << '\n';
    ListMenu(w.menuItems, indent + "  ", out);
    if (depth >= 64) return;
    for (const window::WindowRecord& child : windows) {
        if (child.parent == w.handle && child.handle != w.handle) ListTree(windows, child, indent + "  ", depth + 1, out);
    }
}

int List(std::ostream& out, std::ostream& err)
{
    std::vector<window::WindowRecord> windows;
    if (DWORD rc = window::ReadWindowList(&windows)) return Failure(err, rc);
    for (const window::WindowRecord& w : windows) {
        if (w.parent == 0) ListTree(windows, w, "", 0, out);
    }
    return kOk;
}

bool ParseSigned(const std::string& text, std::int64_t* value)
{
    const bool negative = !text.empty() && text[0] == '-';
    std::uint32_t magnitude = 0;
    if (!ParseNumber(negative ? text.substr(1) : text, &magnitude)) return false;
    *value = negative ? -static_cast<std::int64_t>(magnitude) : magnitude;
    return true;
}

// A message by number or by its Windows name.
bool ParseMessage(const std::string& text, UINT* message)
{
    static const std::pair<const char*, UINT> kNames[] = {
        {"WM_CLOSE", window::WM_CLOSE},     {"WM_QUIT", window::WM_QUIT},       {"WM_COMMAND", window::WM_COMMAND},
        {"WM_SETTEXT", window::WM_SETTEXT}, {"WM_CHAR", window::WM_CHAR},       {"WM_KEYDOWN", window::WM_KEYDOWN},
        {"WM_KEYUP", window::WM_KEYUP},     {"BM_CLICK", window::BM_CLICK},     {"WM_NULL", window::WM_NULL},
        {"WM_USER", window::WM_USER},       {"WM_SYSCOMMAND", window::WM_SYSCOMMAND},
    };
    for (const auto& [name, value] : kNames) {
        if (text == name) {
            *message = value;
            return true;
        }
    }
    return ParseNumber(text, message);
}

bool ParseHandle(const std::string& text, window::HWND* handle)
{
    std::uint32_t value = 0;
    if (!ParseNumber(text, &value) || value == 0) return false;
    *handle = value;
    return true;
}

int Click(const std::vector<std::string>& args, std::ostream& err)
{
    window::HWND h = 0;
    if (args.size() != 1 || !ParseHandle(args[0], &h)) return Usage(err, "click needs a window handle");
    std::uintptr_t result = 0;
    if (!window::SendMessageTimeoutW(h, window::BM_CLICK, 0, 0, window::SMTO_ABORTIFHUNG, 5000, &result))
        return Failure(err, GetLastError());
    return kOk;
}

int Text(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    window::HWND h = 0;
    if (args.empty() || args.size() > 2 || !ParseHandle(args[0], &h)) return Usage(err, "text needs a window handle");
    std::uintptr_t result = 0;
    if (args.size() == 2) {
        const std::u16string text = Utf8ToUtf16(args[1]);
        if (text.size() > window::kMaxTitle) return Usage(err, "The text is too long");
        if (!window::SendMessageTimeoutW(h, window::WM_SETTEXT, 0, reinterpret_cast<window::LPARAM>(text.c_str()),
                                         window::SMTO_ABORTIFHUNG, 5000, &result))
            return Failure(err, GetLastError());
        return kOk;
    }
    std::u16string buffer(window::kMaxTitle + 1, u'\0');
    if (!window::SendMessageTimeoutW(h, window::WM_GETTEXT, buffer.size(), reinterpret_cast<window::LPARAM>(buffer.data()),
                                     window::SMTO_ABORTIFHUNG, 5000, &result))
        return Failure(err, GetLastError());
    out << Utf16ToUtf8(buffer.c_str()) << '\n';
    return kOk;
}

// Selects the first item of a combo or list box that begins with the text, as a
// user's choice in the drop-down would.
int Select(const std::vector<std::string>& args, std::ostream& err)
{
    window::HWND h = 0;
    if (args.size() != 2 || !ParseHandle(args[0], &h)) return Usage(err, "select needs a window handle and a text");
    const std::u16string text = Utf8ToUtf16(args[1]);
    if (text.size() > window::kMaxTitle) return Usage(err, "The text is too long");
    char16_t base[64] = {};
    if (window::RealGetWindowClassW(h, base, 64) == 0) return Failure(err, GetLastError());
    const std::u16string kind = base;
    UINT message = 0;
    if (kind == u"ComboBox") message = window::CB_SELECTSTRING;
    else if (kind == u"ListBox") message = window::LB_SELECTSTRING;
    else return Failure(err, ERROR_INVALID_WINDOW_HANDLE);
    std::uintptr_t result = 0;
    if (!window::SendMessageTimeoutW(h, message, static_cast<window::WPARAM>(-1),
                                     reinterpret_cast<window::LPARAM>(text.c_str()), window::SMTO_ABORTIFHUNG, 5000,
                                     &result))
        return Failure(err, GetLastError());
    if (static_cast<window::LRESULT>(result) == window::CB_ERR) return Failure(err, ERROR_NOT_FOUND);
    return kOk;
}

// What a program that turns the display off, to low power or on sends:
// WM_SYSCOMMAND with SC_MONITORPOWER and the state in lParam.
bool ParseMonitorPower(const std::vector<std::string>& args, std::int64_t* wParam, std::int64_t* lParam)
{
    static const std::pair<const char*, std::int64_t> kStates[] = {{"off", 2}, {"low", 1}, {"on", -1}};
    if (args[2] != "monitorpower") return false;
    for (const auto& [name, state] : kStates) {
        if (args[3] == name) {
            *wParam = window::SC_MONITORPOWER;
            *lParam = state;
            return true;
        }
    }
    return false;
}

int Post(const std::vector<std::string>& args, std::ostream& err)
{
    if (args.size() != 2 && args.size() != 4) return Usage(err, "post needs a window, a message and both parameters or none");
    window::HWND h = window::HWND_BROADCAST;
    if (args[0] != "broadcast" && !ParseHandle(args[0], &h)) return Usage(err, "Not a window handle: " + args[0]);
    UINT message = 0;
    std::int64_t wParam = 0, lParam = 0;
    if (args[1] == "syscommand") {
        if (args.size() != 4 || !ParseMonitorPower(args, &wParam, &lParam))
            return Usage(err, "syscommand takes monitorpower off, low or on");
        message = window::WM_SYSCOMMAND;
    } else {
        if (!ParseMessage(args[1], &message)) return Usage(err, "Not a message: " + args[1]);
        if (args.size() == 4 && (!ParseSigned(args[2], &wParam) || !ParseSigned(args[3], &lParam)))
            return Usage(err, "The parameters are numbers");
    }
    if (!window::PostMessageW(h, message, static_cast<window::WPARAM>(wParam), static_cast<window::LPARAM>(lParam)))
        return Failure(err, GetLastError());
    return kOk;
}

int Input(const std::vector<std::string>& args, std::ostream& err)
{
    std::vector<window::INPUT> inputs;
    if (args.size() == 3 && args[0] == "move") {
        std::int64_t x = 0, y = 0;
        if (!ParseSigned(args[1], &x) || !ParseSigned(args[2], &y) || x < 0 || y < 0 || x >= window::kScreenWidth ||
            y >= window::kScreenHeight)
            return Usage(err, "move needs a point on the screen");
        window::INPUT in;
        in.mi.dwFlags = window::MOUSEEVENTF_MOVE | window::MOUSEEVENTF_ABSOLUTE;
        // The point's own pixel once scaled back.
        in.mi.dx = static_cast<LONG>((x * 65535) / window::kScreenWidth);
        in.mi.dy = static_cast<LONG>((y * 65535) / window::kScreenHeight);
        inputs.push_back(in);
    } else if (args.size() == 1 && args[0] == "click") {
        window::INPUT down, up;
        down.mi.dwFlags = window::MOUSEEVENTF_LEFTDOWN;
        up.mi.dwFlags = window::MOUSEEVENTF_LEFTUP;
        inputs = {down, up};
    } else if (args.size() == 2 && args[0] == "keys") {
        std::size_t at = 0;
        const DWORD rc = window::SendKeysToFocus(Utf8ToUtf16(args[1]), &at);
        if (rc == ERROR_INVALID_PARAMETER) return Usage(err, "The keys cannot be read at position " + std::to_string(at + 1));
        if (rc != ERROR_SUCCESS) return Failure(err, rc);
        return kOk;
    } else {
        return Usage(err, "input takes move <X> <Y>, click or keys <KEYS>");
    }
    if (window::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(window::INPUT)) != inputs.size())
        return Failure(err, GetLastError());
    return kOk;
}

int Add(std::vector<std::string> args, std::ostream& out, std::ostream& err)
{
    window::WindowRecord w;
    if (!args.empty() && (args.back() == "/hidden" || args.back() == "-hidden")) {
        w.visible = false;
        args.pop_back();
    }
    if (args.size() < 2 || args.size() > 3) return Usage(err, "add needs a process id, a class and at most a title");
    if (!ParseNumber(args[0], &w.processId) || w.processId == 0) return Usage(err, "Not a process id: " + args[0]);
    w.className = Utf8ToUtf16(args[1]);
    if (args.size() == 3) w.title = Utf8ToUtf16(args[2]);
    if (w.className.empty() || w.className.size() > window::kMaxClassName) return Usage(err, "Not a class name");
    if (w.title.size() > window::kMaxTitle) return Usage(err, "The title is too long");
    window::HWND handle = 0;
    if (DWORD rc = window::AddWindow(w, &handle)) return Failure(err, rc);
    out << HandleText(handle) << '\n';
    return kOk;
}

} // namespace

int RunWindowCommand(const std::vector<std::string>& allArgs, std::ostream& out, std::ostream& err)
{
    std::vector<std::string> args = allArgs;
    if (!args.empty() && (args[0] == "/session" || args[0] == "-session")) {
        std::uint32_t session = 0;
        if (args.size() < 2 || !ParseNumber(args[1], &session) || session == 0xFFFFFFFFu)
            return Usage(err, "/session needs a session id");
        if (DWORD rc = window::UseSessionDesktop(session)) {
            err << "ERROR: Session " << session << " has no desktop (" << rc << ")\n";
            return kFailed;
        }
        args.erase(args.begin(), args.begin() + 2);
    }
    const std::size_t n = args.size();
    const std::string command = n == 0 ? "list" : args[0];
    if (command == "list" && n <= 1) return List(out, err);
    if (command == "add") return Add({args.begin() + 1, args.end()}, out, err);
    const std::vector<std::string> rest(args.begin() + (n == 0 ? 0 : 1), args.end());
    if (command == "click") return Click(rest, err);
    if (command == "text") return Text(rest, out, err);
    if (command == "select") return Select(rest, err);
    if (command == "post") return Post(rest, err);
    if (command == "input") return Input(rest, err);
    if (command == "remove" && n == 2) {
        std::uint32_t handle = 0;
        if (!ParseNumber(args[1], &handle) || handle == 0) return Usage(err, "Not a window handle: " + args[1]);
        if (DWORD rc = window::RemoveWindow(handle)) return Failure(err, rc);
        return kOk;
    }
    return Usage(err, "Unknown or incomplete command");
}

} // namespace plat::tool
