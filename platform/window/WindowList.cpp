#include "platform/window/WindowList.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>
#include <string_view>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/AtomicWrite.h"
#include "platform/files/CheckedFile.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/identity/ProcessTable.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"

namespace plat::window {

namespace {

constexpr std::string_view kHeader = "KestrovaWindows\t1\n";
constexpr char kOwnTable[] = "windows";
constexpr char kFileName[] = "windows.txt";
// Far above any list a test or the demo writes (a few hundred windows).
constexpr std::uint64_t kMaxFileBytes = 8 * 1024 * 1024;
constexpr HWND kFirstHandle = 0x00010010;
constexpr HWND kLastHandle = 0xFFFFFFFE;

std::string Escape(std::u16string_view text)
{
    std::string out;
    for (char c : Utf16ToUtf8(text)) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

bool Unescape(std::string_view text, std::u16string* out)
{
    std::string raw;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            raw += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
        case '\\': raw += '\\'; break;
        case 't': raw += '\t'; break;
        case 'n': raw += '\n'; break;
        case 'r': raw += '\r'; break;
        default: return false;
        }
    }
    *out = Utf8ToUtf16(raw);
    return true;
}

template <class T>
bool ParseNumber(std::string_view text, int base, T* value)
{
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

bool IsValidWindow(const WindowRecord& w)
{
    return w.processId != 0 && !w.className.empty() && w.className.size() <= kMaxClassName &&
           w.title.size() <= kMaxTitle;
}

bool ParseLine(std::string_view line, WindowRecord* window)
{
    std::string_view fields[5];
    for (int i = 0; i < 4; ++i) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) return false;
        fields[i] = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    fields[4] = line;
    if (fields[4].find('\t') != std::string_view::npos) return false;
    if (fields[0].size() < 3 || fields[0].substr(0, 2) != "0x") return false;
    std::uint32_t handle = 0;
    if (!ParseNumber(fields[0].substr(2), 16, &handle) || handle == 0) return false;
    window->handle = handle;
    if (!ParseNumber(fields[1], 10, &window->processId)) return false;
    if (fields[2] != "0" && fields[2] != "1") return false;
    window->visible = fields[2] == "1";
    return Unescape(fields[3], &window->className) && Unescape(fields[4], &window->title) && IsValidWindow(*window);
}

DWORD WriteWindowList(const std::vector<WindowRecord>& windows)
{
    const std::string folder = WindowTableFolder();
    if (DWORD rc = EnsureStateFolder(folder)) return rc;
    std::string text(kHeader);
    char handle[16];
    for (const WindowRecord& w : windows) {
        std::snprintf(handle, sizeof handle, "0x%08x", static_cast<unsigned>(w.handle));
        text += handle;
        text += '\t' + std::to_string(w.processId) + '\t' + (w.visible ? "1" : "0") + '\t' + Escape(w.className) +
                '\t' + Escape(w.title) + '\n';
    }
    // What the machine's owner writes into a session's folder, its user may read.
    const bool forSession = folder != kOwnTable;
    return files::WriteAtomically(StatePath(folder + "/" + kFileName), text, forSession && IsStateOwner() ? 0644 : 0600);
}

HWND FreeHandle(const std::vector<WindowRecord>& windows)
{
    HWND highest = 0;
    std::set<HWND> used;
    for (const WindowRecord& w : windows) {
        highest = std::max(highest, w.handle);
        used.insert(w.handle);
    }
    if (highest < kFirstHandle) return kFirstHandle;
    if (highest < kLastHandle) return highest + 2;
    // A list edited by hand up to the top: take the first gap.
    for (HWND h = kFirstHandle; h <= kLastHandle; h += 2) {
        if (used.count(h) == 0) return h;
    }
    return 0;
}

} // namespace

std::string WindowTableFolder()
{
    const auto table = sec::GetProcessTable();
    const auto self = table->Find(static_cast<DWORD>(::getpid()));
    if (self && self->sessionId != 0 && sec::HasUsableSessionFolder(self->sessionId))
        return sec::SessionFolderName(self->sessionId);
    // Outside every session (the service, kplat): the console's session.
    for (DWORD console : {table->ActiveConsoleSessionId(), sec::kSimulatedConsoleSessionId}) {
        if (console != sec::kNoConsoleSession && sec::HasUsableSessionFolder(console))
            return sec::SessionFolderName(console);
    }
    return kOwnTable;
}

std::string WindowListFilePath() { return StatePath(WindowTableFolder() + "/" + kFileName); }

DWORD ReadWindowList(std::vector<WindowRecord>* windows)
{
    if (windows == nullptr) return ERROR_INVALID_PARAMETER;
    windows->clear();
    files::CheckedFile file = files::CheckedFile::OpenForRead(WindowListFilePath(), kMaxFileBytes);
    if (file.Fault() == files::CheckedFault::Missing) return ERROR_SUCCESS;
    if (file.Fault() == files::CheckedFault::TooLarge) return ERROR_INVALID_DATA;
    if (!file) return file.Error();
    std::string text;
    if (DWORD rc = file.ReadAll(text)) return rc == ERROR_FILE_TOO_LARGE ? ERROR_INVALID_DATA : rc;
    if (text.compare(0, kHeader.size(), kHeader) != 0) return ERROR_INVALID_DATA;
    std::string_view rest = std::string_view(text).substr(kHeader.size());
    std::vector<WindowRecord> result;
    std::set<HWND> handles;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) return ERROR_INVALID_DATA; // a cut last line
        WindowRecord window;
        if (!ParseLine(rest.substr(0, end), &window) || !handles.insert(window.handle).second)
            return ERROR_INVALID_DATA;
        result.push_back(std::move(window));
        rest.remove_prefix(end + 1);
    }
    *windows = std::move(result);
    return ERROR_SUCCESS;
}

DWORD AddWindow(const WindowRecord& window, HWND* handle)
{
    if (handle == nullptr || !IsValidWindow(window)) return ERROR_INVALID_PARAMETER;
    std::vector<WindowRecord> windows;
    if (DWORD rc = ReadWindowList(&windows)) return rc;
    WindowRecord added = window;
    added.handle = FreeHandle(windows);
    if (added.handle == 0) return ERROR_NOT_ENOUGH_MEMORY;
    windows.push_back(added);
    if (DWORD rc = WriteWindowList(windows)) return rc;
    *handle = added.handle;
    return ERROR_SUCCESS;
}

DWORD RemoveWindow(HWND handle)
{
    std::vector<WindowRecord> windows;
    if (DWORD rc = ReadWindowList(&windows)) return rc;
    auto it = std::find_if(windows.begin(), windows.end(), [&](const WindowRecord& w) { return w.handle == handle; });
    if (it == windows.end()) return ERROR_INVALID_WINDOW_HANDLE;
    windows.erase(it);
    return WriteWindowList(windows);
}

} // namespace plat::window
