#include "platform/window/Window.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/window/WindowAttributes.h"
#include "platform/window/WindowCalls.h"

namespace plat::window {

namespace {

using testhooks::WindowCall;

std::mutex g_failuresMutex;
std::map<std::pair<WindowCall, HWND>, DWORD> g_failures;

// The list the running EnumWindows of this thread read, for its callback's calls.
thread_local const std::vector<WindowRecord>* t_enumerated = nullptr;

DWORD InjectedFailure(WindowCall call, HWND window)
{
    std::lock_guard lock(g_failuresMutex);
    for (HWND key : {window, HWND{0}}) {
        auto it = g_failures.find({call, key});
        if (it != g_failures.end()) return it->second;
    }
    return ERROR_SUCCESS;
}

int CopyText(const std::u16string& text, char16_t* buffer, int maxCount)
{
    if (buffer == nullptr || maxCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::u16string_view cut = CutToUnits(text, static_cast<std::size_t>(maxCount) - 1);
    std::copy(cut.begin(), cut.end(), buffer);
    buffer[cut.size()] = u'\0';
    return static_cast<int>(cut.size());
}

} // namespace

namespace detail {

bool ReadWindows(std::vector<WindowRecord>* windows)
{
    if (t_enumerated != nullptr) {
        *windows = *t_enumerated;
        return true;
    }
    if (DWORD error = ReadWindowList(windows)) {
        SetLastError(error);
        return false;
    }
    return true;
}

bool FindRecord(HWND window, WindowRecord* found)
{
    std::shared_ptr<const WindowTable> read;
    const std::vector<WindowRecord>* windows = t_enumerated;
    if (windows == nullptr) {
        if (ReadSharedTable(&read) == ERROR_SUCCESS) windows = &read->windows;
    }
    if (windows != nullptr && window != 0) {
        auto it = std::find_if(windows->begin(), windows->end(), [&](const WindowRecord& w) { return w.handle == window; });
        if (it != windows->end()) {
            *found = *it;
            return true;
        }
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
}

} // namespace detail

bool EnumWindows(WNDENUMPROC proc, LPARAM lParam)
{
    if (proc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (DWORD error = InjectedFailure(WindowCall::EnumWindows, 0)) {
        SetLastError(error);
        return false;
    }
    std::shared_ptr<const detail::WindowTable> table;
    if (DWORD error = detail::ReadSharedTable(&table)) {
        SetLastError(error);
        return false;
    }
    const std::vector<WindowRecord>& windows = table->windows;
    // A callback may enumerate again (or throw); each enumeration sees its own list.
    struct Scope {
        const std::vector<WindowRecord>* outer;
        ~Scope() { t_enumerated = outer; }
    } scope{std::exchange(t_enumerated, &windows)};
    for (const WindowRecord& w : windows) {
        if (w.parent != 0) continue;
        if (!proc(w.handle, lParam)) return false;
    }
    return true;
}

bool EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lParam)
{
    if (proc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::vector<WindowRecord> windows;
    if (!detail::ReadWindows(&windows)) return false;
    if (parent != 0 && std::none_of(windows.begin(), windows.end(), [&](const WindowRecord& w) { return w.handle == parent; })) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // Depth first: a window's children right after it, in creation order.
    std::vector<HWND> order;
    const std::function<void(HWND)> walk = [&](HWND of) {
        for (const WindowRecord& w : windows) {
            if (w.parent != of || w.handle == of || order.size() >= windows.size()) continue;
            order.push_back(w.handle);
            walk(w.handle);
        }
    };
    walk(parent);
    struct Scope {
        const std::vector<WindowRecord>* outer;
        ~Scope() { t_enumerated = outer; }
    } scope{std::exchange(t_enumerated, &windows)};
    for (HWND h : order) {
        if (!proc(h, lParam)) return false;
    }
    return true;
}

bool IsWindowVisible(HWND window)
{
    const DWORD saved = GetLastError();
    WindowRecord found;
    const bool visible = detail::FindRecord(window, &found) && found.visible;
    SetLastError(saved);
    return visible;
}

int GetWindowTextW(HWND window, char16_t* buffer, int maxCount)
{
    if (DWORD error = InjectedFailure(WindowCall::GetWindowText, window)) {
        SetLastError(error);
        return 0;
    }
    WindowRecord found;
    if (!detail::FindRecord(window, &found)) return 0;
    return CopyText(found.title, buffer, maxCount);
}

int GetClassNameW(HWND window, char16_t* buffer, int maxCount)
{
    if (DWORD error = InjectedFailure(WindowCall::GetClassName, window)) {
        SetLastError(error);
        return 0;
    }
    WindowRecord found;
    if (!detail::FindRecord(window, &found)) return 0;
    return CopyText(found.className, buffer, maxCount);
}

DWORD GetWindowThreadProcessId(HWND window, DWORD* processId)
{
    if (processId != nullptr) *processId = 0;
    if (DWORD error = InjectedFailure(WindowCall::GetWindowThreadProcessId, window)) {
        SetLastError(error);
        return 0;
    }
    WindowRecord found;
    if (!detail::FindRecord(window, &found)) return 0;
    if (processId != nullptr) *processId = found.processId;
    return found.processId;
}

namespace testhooks {

void InjectWindowFailure(WindowCall call, DWORD error, HWND window)
{
    std::lock_guard lock(g_failuresMutex);
    if (error == 0)
        g_failures.erase({call, window});
    else
        g_failures[{call, window}] = error;
}

void ClearWindowFailures()
{
    std::lock_guard lock(g_failuresMutex);
    g_failures.clear();
}

} // namespace testhooks

} // namespace plat::window
