#include "tbni/kestrovaqxtbni/TbniInstance.h"

#include <vector>

#include "common/QXLog.h"
#include "platform/base/WinError.h"
#include "platform/identity/LaunchRecord.h"
#include "platform/window/Window.h"
#include "platform/window/WindowCalls.h"
#include "platform/window/WindowList.h"
#include "tbni/kestrovaqxtbni/TbniApplication.h"

using namespace plat::window;

TbniQuitResult QuitRunningInstances(DWORD boundMs, const plat::IClock& clock)
{
    TbniQuitResult result;
    std::vector<WindowRecord> windows;
    if (const DWORD rc = ReadWindowList(&windows); rc != ERROR_SUCCESS) {
        LogGlobal(qxlog::Warn(), u"The desktop's windows could not be read ({0:%d}).", static_cast<std::int32_t>(rc));
        return result;
    }
    std::vector<plat::sync::UniqueHandle> processes;
    for (const WindowRecord& w : windows) {
        if (w.parent != 0 || w.className != kTbniWindowClass || w.title != kTbniWindowTitle) continue;
        // The process is opened before the post, so the one that ends is the
        // one asked; a window whose process id another process took since is
        // no instance.
        plat::sync::UniqueHandle process(plat::sync::OpenProcess(w.processId));
        const auto start = plat::sec::ProcessStartTime(w.processId);
        if (!process || (w.processStart != 0 && start != w.processStart)) continue;
        if (!PostMessageW(w.handle, WM_QUIT, 0, 0)) continue;
        ++result.asked;
        processes.push_back(std::move(process));
    }
    LogGlobal(qxlog::Info(), u"Asked the running instance to quit ({0:%s}).", result.asked != 0 ? u"found" : u"none");
    // Each wait takes what is left of the one bound.
    const std::uint64_t deadline = clock.Monotonic() + std::uint64_t{boundMs} * plat::kTicksPerMillisecond;
    for (const auto& process : processes) {
        const std::uint64_t now = clock.Monotonic();
        const DWORD left =
            now < deadline ? static_cast<DWORD>((deadline - now) / plat::kTicksPerMillisecond) : 0;
        if (plat::sync::WaitForSingleObject(process.get(), left, clock) != plat::sync::WAIT_OBJECT_0) ++result.running;
    }
    if (result.running != 0)
        LogGlobal(qxlog::Warn(), u"{0:%u} instance(s) still ran {1:%u} ms after they were asked to quit.",
                  static_cast<std::uint32_t>(result.running), boundMs);
    return result;
}

TbniInstanceClaim ClaimTbniInstance()
{
    TbniInstanceClaim claim;
    // The queue listens before the window is on the desktop, so a quit posted
    // as soon as it is seen waits in the queue for the loop.
    if (MessageQueueDescriptor() < 0)
        LogGlobal(qxlog::Warn(), u"The window's message queue could not listen ({0:%d}).", plat::GetLastError());
    const HWND window = CreateWindowExW(0, kTbniWindowClass, kTbniWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, 0, 0);
    if (window == 0) {
        LogGlobal(qxlog::Error(), u"The hidden window could not be created ({0:%d}).", plat::GetLastError());
        return claim;
    }
    claim.mutex.reset(plat::sync::CreateMutex(kTbniMutexName));
    if (!claim.mutex) {
        const DWORD error = plat::GetLastError();
        if (error == ERROR_ALREADY_EXISTS) {
            DestroyWindow(window);
            LogGlobal(qxlog::Info(), u"An instance already runs in this session; this one ends.");
            return claim;
        }
        LogGlobal(qxlog::Warn(), u"The instance mutex could not be created ({0:%d}).", error);
    }
    claim.window = window;
    return claim;
}
