#include "platform/window/ClassTable.h"

#include <map>
#include <mutex>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"

namespace plat::window {

namespace {

std::mutex g_mutex;
// By upper-cased name, as class names are compared.
std::map<std::u16string, ClassInfo> g_classes;
ATOM g_nextAtom = 0xC000;
std::map<HWND, WNDPROC> g_subclassed;

} // namespace

ATOM RegisterClassExW(const WNDCLASSEXW* wc)
{
    if (wc == nullptr || wc->lpszClassName == nullptr || wc->lpfnWndProc == nullptr || wc->lpszClassName[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ClassInfo info{wc->lpszClassName, {}, wc->lpfnWndProc};
    if (info.name.size() > kMaxClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (wc->lpszBaseClass != nullptr) {
        info.baseClass = detail::SystemClass(wc->lpszBaseClass);
        if (info.baseClass.empty()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    if (!detail::SystemClass(info.name).empty()) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    std::lock_guard lock(g_mutex);
    if (!g_classes.emplace(ToUpperCopy(info.name), info).second) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    return g_nextAtom++;
}

bool UnregisterClassW(const char16_t* className)
{
    std::lock_guard lock(g_mutex);
    if (className == nullptr || g_classes.erase(ToUpperCopy(className)) == 0) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return false;
    }
    return true;
}

std::intptr_t SetWindowLongPtrW(HWND window, int index, std::intptr_t value)
{
    if (index != GWLP_WNDPROC || (value != 0 && !IsWindow(window))) {
        SetLastError(index != GWLP_WNDPROC ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    std::lock_guard lock(g_mutex);
    WNDPROC& slot = g_subclassed[window];
    const WNDPROC before = slot;
    slot = reinterpret_cast<WNDPROC>(value);
    if (slot == nullptr) g_subclassed.erase(window);
    return reinterpret_cast<std::intptr_t>(before);
}

WNDPROC WindowProcedureOf(HWND window, std::u16string_view className)
{
    std::lock_guard lock(g_mutex);
    auto own = g_subclassed.find(window);
    if (own != g_subclassed.end()) return own->second;
    auto it = g_classes.find(ToUpperCopy(className));
    return it == g_classes.end() ? nullptr : it->second.proc;
}

bool FindRegisteredClass(std::u16string_view className, ClassInfo* info)
{
    std::lock_guard lock(g_mutex);
    auto it = g_classes.find(ToUpperCopy(className));
    if (it == g_classes.end()) return false;
    *info = it->second;
    return true;
}

} // namespace plat::window
