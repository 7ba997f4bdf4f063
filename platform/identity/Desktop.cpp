#include "platform/identity/Desktop.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/base/WinError.h"
#include "platform/identity/HandleTable.h"

namespace plat::sec {

namespace {

using detail::HandleKind;

struct DesktopState {
    std::mutex mutex;
    std::u16string station = kServiceWindowStation;
    std::vector<std::u16string> log;
    std::map<DesktopCall, DWORD> failures;
    // Pseudo handles of the system's own stations and desktops, by name.
    std::map<std::u16string, std::uintptr_t> pseudo;
    std::uintptr_t nextPseudo = 0x70000000;
};

DesktopState& State()
{
    static DesktopState state;
    return state;
}

thread_local std::u16string t_desktop; // "Station\Desktop"; empty: the station's "Default"

std::u16string ThreadDesktop(const DesktopState& s)
{
    return t_desktop.empty() ? s.station + u"\\Default" : t_desktop;
}

// Logs the call and reports an injected failure (the caller holds the lock).
bool Allowed(DesktopState& s, DesktopCall call, const std::u16string& line)
{
    auto it = s.failures.find(call);
    if (it != s.failures.end() && it->second != 0) {
        s.log.push_back(line + u" failed");
        plat::SetLastError(it->second);
        return false;
    }
    s.log.push_back(line);
    plat::SetLastError(ERROR_SUCCESS);
    return true;
}

std::uintptr_t Pseudo(DesktopState& s, const std::u16string& name)
{
    auto [it, added] = s.pseudo.emplace(name, s.nextPseudo);
    if (added) s.nextPseudo += 4;
    return it->second;
}

// The name behind an open handle or a pseudo handle of the kind.
std::optional<std::u16string> NameOf(DesktopState& s, std::uintptr_t value, HandleKind kind)
{
    if (auto entry = detail::FindHandle(value, kind)) return entry->name;
    for (const auto& [name, v] : s.pseudo) {
        bool isDesktop = name.find(u'\\') != std::u16string::npos;
        if (v == value && isDesktop == (kind == HandleKind::Desktop)) return name;
    }
    return std::nullopt;
}

std::uintptr_t AddNamedHandle(HandleKind kind, DWORD access, const std::u16string& name)
{
    detail::HandleEntry e;
    e.kind = kind;
    e.access = access;
    e.name = name;
    return detail::AddHandle(std::move(e));
}

// Makes the object behind the handle the selected one (the process's station or
// the thread's desktop), logging the call.
bool Select(DesktopState& s, std::uintptr_t value, HandleKind kind, DesktopCall call, const std::u16string& callName,
            std::u16string& selected)
{
    auto name = NameOf(s, value, kind);
    if (!name) {
        s.log.push_back(callName + u" <invalid> failed");
        plat::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (!Allowed(s, call, callName + u" " + *name)) return false;
    selected = *name;
    return true;
}

} // namespace

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

WinStaHandle GetProcessWindowStation()
{
    DesktopState& s = State();
    std::lock_guard lock(s.mutex);
    if (!Allowed(s, DesktopCall::GetProcessWindowStation, u"GetProcessWindowStation")) return {};
    s.log.pop_back(); // reading is not worth a line
    return WinStaHandle{Pseudo(s, s.station)};
}

DesktopHandle GetThreadDesktop(DWORD)
{
    DesktopState& s = State();
    std::lock_guard lock(s.mutex);
    if (!Allowed(s, DesktopCall::GetThreadDesktop, u"GetThreadDesktop")) return {};
    s.log.pop_back();
    return DesktopHandle{Pseudo(s, ThreadDesktop(s))};
}

WinStaHandle OpenWindowStation(const char16_t* name, bool, DWORD access)
{
    DesktopState& s = State();
    std::lock_guard lock(s.mutex);
    std::u16string n = name ? name : u"";
    if (!Allowed(s, DesktopCall::OpenWindowStation, u"OpenWindowStation " + n)) return {};
    return WinStaHandle{AddNamedHandle(HandleKind::WindowStation, access, n)};
}

bool SetProcessWindowStation(WinStaHandle station)
{
    DesktopState& s = State();
    std::lock_guard lock(s.mutex);
    return Select(s, station.value, HandleKind::WindowStation, DesktopCall::SetProcessWindowStation,
                  u"SetProcessWindowStation", s.station);
}

DesktopHandle OpenDesktop(const char16_t* name, DWORD, bool, DWORD access)
{
    DesktopState& s = State();
    std::lock_guard lock(s.mutex);
    std::u16string full = s.station + u"\\" + (name ? name : u"");
    if (!Allowed(s, DesktopCall::OpenDesktop, u"OpenDesktop " + full)) return {};
    return DesktopHandle{AddNamedHandle(HandleKind::Desktop, access, full)};
}

bool SetThreadDesktop(DesktopHandle desktop)
{
    DesktopState& s = State();
    std::lock_guard lock(s.mutex);
    return Select(s, desktop.value, HandleKind::Desktop, DesktopCall::SetThreadDesktop, u"SetThreadDesktop", t_desktop);
}

bool CloseWindowStation(WinStaHandle station)
{
    DesktopState& s = State();
    std::lock_guard lock(s.mutex);
    auto entry = detail::FindHandle(station.value, HandleKind::WindowStation);
    if (!entry) {
        plat::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (!Allowed(s, DesktopCall::CloseWindowStation, u"CloseWindowStation " + entry->name)) return false;
    detail::RemoveHandle(station.value, HandleKind::WindowStation);
    return true;
}

bool CloseDesktop(DesktopHandle desktop)
{
    DesktopState& s = State();
    std::lock_guard lock(s.mutex);
    auto entry = detail::FindHandle(desktop.value, HandleKind::Desktop);
    if (!entry) {
        plat::SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (!Allowed(s, DesktopCall::CloseDesktop, u"CloseDesktop " + entry->name)) return false;
    detail::RemoveHandle(desktop.value, HandleKind::Desktop);
    return true;
}

void InjectDesktopFailure(DesktopCall call, DWORD error)
{
    DesktopState& s = State();
    std::lock_guard lock(s.mutex);
    s.failures[call] = error;
}

std::vector<std::u16string> DesktopCallLog()
{
    DesktopState& s = State();
    std::lock_guard lock(s.mutex);
    return s.log;
}

void ResetDesktopState()
{
    DesktopState& s = State();
    std::lock_guard lock(s.mutex);
    s.log.clear();
    s.failures.clear();
    s.station = kServiceWindowStation;
    t_desktop.clear();
}

std::u16string CurrentWindowStationName()
{
    DesktopState& s = State();
    std::lock_guard lock(s.mutex);
    return s.station;
}

std::u16string CurrentThreadDesktopName()
{
    DesktopState& s = State();
    std::lock_guard lock(s.mutex);
    return ThreadDesktop(s);
}

} // namespace plat::sec
