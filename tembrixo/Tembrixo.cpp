// The display-power hook. What Windows keeps in the library's shared data
// section ".TEMBRIX" lives in a file of the session's folder that every process
// of the session maps; the rest is per process.
#include "tembrixo/Tembrixo.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include "platform/base/PlatformLog.h"
#include "platform/base/WinError.h"
#include "platform/files/CheckedFile.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/window/Hooks.h"
#include "platform/window/WindowCalls.h"

namespace {

namespace w = plat::window;

constexpr char16_t kDisplayPowerMessage[] = u"UWM_DISPLAY_POWER_MSG-71A731B6-9D0F-4d47-988B-973B62FB76DA";
constexpr char kSectionFile[] = "Tembrixo.TEMBRIX";

// The section as the processes of one machine map it (native byte order, each
// field naturally aligned): the target window is read and written whole,
// atomically; the owner (the process that set the target, and its start in
// clock ticks since boot) tells a live target from one its agent left behind.
struct Section {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t target;
    std::uint32_t ownerPid;
    std::uint64_t ownerStart;
};
static_assert(sizeof(Section) == 24 && offsetof(Section, ownerStart) == 16);
constexpr std::uint32_t kMagic = 0x4254514B; // "KQTB"
constexpr std::uint32_t kVersion = 1;

template <class T>
T Load(T& field)
{
    return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}
template <class T>
void Store(T& field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

// Per process.
void* g_instance = nullptr;
std::atomic<UINT> g_message{0};
std::atomic<w::HHOOK> g_hook{0};
std::mutex g_mutex; // InitMonitors, TermMonitors and the mapping
std::atomic<Section*> g_section{nullptr};
int g_sectionFd = -1;

// Maps the session's section (under g_mutex). Only the session's user makes
// it; a file that is too short is mapped only for the one who may rewrite it.
// False with the Win32 error.
bool MapSection(bool create, DWORD* error)
{
    if (g_section.load() != nullptr) return true;
    const std::string folder = plat::StatePath(w::WindowTableFolder());
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        *error = ERROR_ACCESS_DENIED;
        return false;
    }
    plat::files::CheckedFile file =
        plat::files::CheckedFile::OpenForWrite(folder + "/" + kSectionFile, create ? O_CREAT : 0, 0600, 4096);
    if (!file) {
        *error = file.Error();
        return false;
    }
    if (file.Size() < sizeof(Section)) {
        if (!create) {
            *error = ERROR_INVALID_DATA;
            return false;
        }
        if (::ftruncate(file.Descriptor(), sizeof(Section)) != 0) {
            *error = plat::Win32FromErrno(errno);
            return false;
        }
    }
    void* map = ::mmap(nullptr, sizeof(Section), PROT_READ | PROT_WRITE, MAP_SHARED, file.Descriptor(), 0);
    if (map == MAP_FAILED) {
        *error = plat::Win32FromErrno(errno);
        return false;
    }
    g_sectionFd = file.Release();
    g_section.store(static_cast<Section*>(map));
    return true;
}

// Holds the section's file locked against the other processes of the session.
class SectionLock {
public:
    SectionLock()
    {
        while (::flock(g_sectionFd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~SectionLock() { ::flock(g_sectionFd, LOCK_UN); }
    SectionLock(const SectionLock&) = delete;
    SectionLock& operator=(const SectionLock&) = delete;
};

// The target window; 0 when none is set or the section cannot be had.
w::HWND Target()
{
    Section* s = g_section.load();
    if (s == nullptr) {
        // A section made after this process loaded the library. Never wait for
        // the lock: this runs inside another program's message loop.
        std::unique_lock lock(g_mutex, std::try_to_lock);
        DWORD error = 0;
        if (!lock.owns_lock() || !MapSection(false, &error)) return 0;
        s = g_section.load();
    }
    if (Load(s->magic) != kMagic || Load(s->version) != kVersion) return 0;
    return Load(s->target);
}

w::LRESULT GetMsgProc(int code, w::WPARAM wParam, w::LPARAM lParam) noexcept
{
    try {
        const auto* msg = reinterpret_cast<const w::MSG*>(lParam);
        if (msg != nullptr && msg->message == w::WM_SYSCOMMAND && (msg->wParam & 0xFFF0) == w::SC_MONITORPOWER) {
            const UINT message = g_message.load();
            const w::HWND target = Target();
            if (target != 0 && message != 0) w::PostMessageW(target, message, msg->wParam, msg->lParam);
        }
    } catch (...) {
    }
    return w::CallNextHookEx(g_hook.load(), code, wParam, lParam);
}

UINT RegisterDisplayPowerMessage()
{
    UINT id = g_message.load();
    if (id == 0) {
        id = w::RegisterWindowMessageW(kDisplayPowerMessage);
        g_message.store(id);
    }
    return id;
}

__attribute__((constructor)) void Attach()
{
    try {
        // Nothing is logged from inside other programs.
        plat::SetPlatformLogSink([](plat::PlatformLogLevel, std::string_view) {});
        Dl_info info{};
        if (::dladdr(reinterpret_cast<const void*>(&GetMsgProc), &info) != 0) g_instance = info.dli_fbase;
        RegisterDisplayPowerMessage();
        std::lock_guard lock(g_mutex);
        DWORD error = 0;
        MapSection(false, &error);
    } catch (...) {
    }
}

__attribute__((destructor)) void Detach()
{
    if (Section* s = g_section.exchange(nullptr)) ::munmap(s, sizeof(Section));
    if (g_sectionFd >= 0) ::close(g_sectionFd);
    g_sectionFd = -1;
}

HRESULT InitMonitorsLocked(w::HWND window)
{
    if (window > 0xFFFFFFFFu) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
    if (RegisterDisplayPowerMessage() == 0) return HRESULT_FROM_WIN32(plat::GetLastError());
    DWORD error = 0;
    if (!MapSection(true, &error)) return HRESULT_FROM_WIN32(error);
    Section& s = *g_section.load();
    SectionLock lock;
    if (Load(s.magic) != kMagic || Load(s.version) != kVersion) {
        // A damaged section holds no target; it is written afresh.
        Store(s.target, 0u);
        Store(s.ownerPid, 0u);
        Store<std::uint64_t>(s.ownerStart, 0);
        Store(s.version, kVersion);
        Store(s.magic, kMagic);
    }
    // A target whose agent ended (a crash) is taken over.
    if (Load(s.target) != 0 && w::detail::ProcessStillRuns(Load(s.ownerPid), Load(s.ownerStart)))
        return TEMBRIXO_E_TARGET_SET;
    if (g_hook.load() == 0) {
        const w::HHOOK hook = w::SetWindowsHookExW(w::WH_GETMESSAGE, GetMsgProc, g_instance, 0);
        if (hook == 0) return HRESULT_FROM_WIN32(plat::GetLastError());
        g_hook.store(hook);
    }
    const DWORD self = static_cast<DWORD>(::getpid());
    Store(s.ownerPid, self);
    Store(s.ownerStart, w::detail::ProcessStartTicks(self));
    Store(s.target, static_cast<std::uint32_t>(window));
    return S_OK;
}

HRESULT TermMonitorsLocked()
{
    if (const w::HHOOK hook = g_hook.load(); hook != 0) {
        if (!w::UnhookWindowsHookEx(hook)) return HRESULT_FROM_WIN32(plat::GetLastError());
        g_hook.store(0);
    }
    // Cleared even by a process that set no hook: a target left by an agent that
    // died would otherwise make every later InitMonitors of the session fail.
    DWORD error = 0;
    if (!MapSection(false, &error)) return S_OK;
    Section& s = *g_section.load();
    SectionLock lock;
    if (Load(s.magic) == kMagic && Load(s.version) == kVersion) {
        Store(s.target, 0u);
        Store(s.ownerPid, 0u);
        Store<std::uint64_t>(s.ownerStart, 0);
    }
    return S_OK;
}

} // namespace

HRESULT InitMonitors(plat::window::HWND window)
{
    try {
        std::lock_guard lock(g_mutex);
        return InitMonitorsLocked(window);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT TermMonitors()
{
    try {
        std::lock_guard lock(g_mutex);
        return TermMonitorsLocked();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
