#pragma once
// What the agent's objects share in its process: the service's ISessionNotify,
// the user's name, the hidden window, the session-active flag, the reaper of the
// programs the session object starts, and the collaborators the session object
// acts through (tests replace them). The
// pointer, the name and the window share one mutex; a replaced pointer is
// released outside it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ChildReaper.h"
#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"
#include "kestrovasession/TbniLauncher.h"
#include "platform/window/WindowList.h"

class CWakeUpSettings;
class CWakeUpDeviceList;
class CStateChangeScriptOp;
class CCOMObjectConverter;

class CSessionAgentState {
public:
    // The process's one state.
    static CSessionAgentState& Process();

    CComPtr<ISessionNotify> GetNotify();
    // Keeps the pointer (null forgets it); the one it replaces is released.
    void SetNotify(ISessionNotify* notify);
    // Forgets the pointer only while it is still `notify`, so a newer one stays.
    bool DropNotify(ISessionNotify* notify);
    std::u16string GetUserName();
    void SetUserName(std::u16string name);
    plat::window::HWND GetWindow();
    void SetWindow(plat::window::HWND window);
    // This process's session, read once (0 when it cannot be read).
    DWORD GetSessionId();

    // The one state-change script operation: its scripts come with each
    // configuration push, and each power change runs it. A run holds its own
    // reference, so a replaced operation lives until its run has reported.
    std::shared_ptr<CStateChangeScriptOp> GetScriptOp();
    // Tests give an operation that searches for processes their own way.
    void SetScriptOp(std::shared_ptr<CStateChangeScriptOp> op);
    CCOMObjectConverter& GetConverter() { return *m_converter; }

    // False while the session is disconnected, locked or logged off.
    std::atomic<bool> sessionActive{true};
    // Live session objects; the last one to go releases the notify pointer.
    std::atomic<long> instances{0};

    struct Collaborators {
        // The install folder and the scripts folder of the property service.
        std::function<std::u16string()> installDir;
        std::function<std::u16string()> scriptsDir;
        // Applies wake-up settings with the user's rights.
        std::function<void(const CWakeUpSettings&, CWakeUpDeviceList&)> enforceWake;
    };
    Collaborators collaborators;

    // Back to a fresh process's state (tests).
    void Reset();

    // Reaps a program the session object started as soon as it ends, so none
    // stays behind as a zombie until the next one is started.
    void WatchChild(pid_t pid) { m_reaper.Watch(pid); }
    const CChildReaper& Reaper() const { return m_reaper; }

    // The session's notification-area program: started and ended through here.
    CTbniLauncher& Tray() { return m_tray; }

private:
    CSessionAgentState();
    ~CSessionAgentState();
    std::mutex m_mutex;
    CComPtr<ISessionNotify> m_notify;
    std::u16string m_userName;
    plat::window::HWND m_window = 0;
    CChildReaper m_reaper;
    CTbniLauncher m_tray; // after the reaper, which it uses
    std::shared_ptr<CStateChangeScriptOp> m_scriptOp;
    std::unique_ptr<CCOMObjectConverter> m_converter;
    std::once_flag m_sessionIdRead;
    DWORD m_sessionId = 0;
};
