#include "platform/tool/WindowCommand.h"

#include <charconv>
#include <cstdio>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/tool/ToolStatus.h"
#include "platform/window/WindowList.h"

namespace plat::tool {
namespace {

const char* const kUsageText =
    "usage: kplat window [list]\n"
    "       kplat window add <PID> <CLASS> [<TITLE>] [/hidden]\n"
    "       kplat window remove <HANDLE>\n";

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

int List(std::ostream& out, std::ostream& err)
{
    std::vector<window::WindowRecord> windows;
    if (DWORD rc = window::ReadWindowList(&windows)) return Failure(err, rc);
    for (const window::WindowRecord& w : windows) {
        out << HandleText(w.handle) << '\t' << w.processId << '\t' << (w.visible ? "visible" : "hidden") << '\t'
            << Utf16ToUtf8(w.className) << '\t' << Utf16ToUtf8(w.title) << '\n';
    }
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

int RunWindowCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    const std::size_t n = args.size();
    const std::string command = n == 0 ? "list" : args[0];
    if (command == "list" && n <= 1) return List(out, err);
    if (command == "add") return Add({args.begin() + 1, args.end()}, out, err);
    if (command == "remove" && n == 2) {
        std::uint32_t handle = 0;
        if (!ParseNumber(args[1], &handle) || handle == 0) return Usage(err, "Not a window handle: " + args[1]);
        if (DWORD rc = window::RemoveWindow(handle)) return Failure(err, rc);
        return kOk;
    }
    return Usage(err, "Unknown or incomplete command");
}

} // namespace plat::tool
