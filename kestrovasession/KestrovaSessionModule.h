#pragma once
// CKestrovaSessionModule: the session agent's program. It keeps one agent per
// session (the mutex "KestrovaSession" in the session's folder), owns the hidden
// window whose procedure tells the service of log-on, log-off, session changes
// and display power (SessionWindow.cpp), polls the user's input, and registers
// with the service: at start and whenever the service sets the session's event.
//
// The agent listens on no socket. It activates the service's object and hands it
// its session object and its query object on that connection, so only the
// service can call them, and they go when the connection does.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/QXLog.h"
#include "kestrovaqx/service/interfaces/ServiceInterfaces.h"
#include "kestrovaqx/sessions/KestrovaQXSessionInterface.h"
#include "kestrovasession/MonitorUserActivityThread.h"
#include "platform/base/Clock.h"
#include "platform/base/HangGuard.h"
#include "platform/com/ServerLifetime.h"
#include "platform/files/UniqueFd.h"
#include "platform/sync/Sync.h"
#include "platform/window/Messages.h"

struct StateChangeDlgEnvironment;

inline constexpr GUID APPID_KestrovaSession = MakeGuid("A6405C1F-3362-427B-9D0C-14A4E558CF03");
inline constexpr char16_t kSessionEventPrefix[] = u"QX_0C25F4B5_3506_494c_BAC5_F5C5452C7C05_";
inline constexpr char16_t kAgentName[] = u"KestrovaSession";
inline constexpr char16_t kAgentWindowClass[] = u"KESTROVASESSION";
inline constexpr char16_t kDisplayPowerMessage[] = u"UWM_DISPLAY_POWER_MSG-71A731B6-9D0F-4d47-988B-973B62FB76DA";
// The shutdown time-out once the service knows the agent.
inline constexpr DWORD kRegisteredShutdownTimeoutMs = 10000;
// The agent's place in the shut-down order: among the last applications asked.
inline constexpr DWORD kAgentShutdownLevel = 0x100;
// The posted messages of the window: log-off again (after a refused call), log-on.
inline constexpr UINT WM_AGENT_LOGOFF = plat::window::WM_USER + 1;
inline constexpr UINT WM_AGENT_LOGON = plat::window::WM_USER + 2;
// RPC_E_CANTCALLOUT_ININPUTSYNCCALL: an out-going call refused while the system
// waits synchronously for the window's answer (WM_ENDSESSION).
inline constexpr HRESULT RPC_E_CANTCALLOUT_ININPUTSYNCCALL = static_cast<HRESULT>(0x8001010Du);

class CKestrovaSessionModule {
public:
    using HWND = plat::window::HWND;
    using WPARAM = plat::window::WPARAM;
    using LPARAM = plat::window::LPARAM;
    using LRESULT = plat::window::LRESULT;

    struct Options {
        const plat::IClock* clock = nullptr; // the process clock when null
        // The service's object, activated afresh (default: CoCreateInstance).
        std::function<HRESULT(ISessionNotify** notify)> connectService;
        // The display-power hook library (default: Tembrixo's InitMonitors and TermMonitors).
        std::function<HRESULT(plat::window::HWND window)> initMonitors;
        std::function<HRESULT()> termMonitors;
        // The desktop's last-input tick (default: GetLastInputInfo).
        CMonitorUserActivityThread::LastInputReader lastInput;
        // The session id of this process (default: ProcessIdToSessionId).
        std::function<bool(DWORD* sessionId)> sessionOf;
        // WTSRegisterSessionNotification and its undoing; none: no session changes.
        std::function<bool(plat::window::HWND window, DWORD flags)> registerSessionNotification;
        std::function<bool(plat::window::HWND window)> unregisterSessionNotification;
        // What the query object's countdown dialogs use (default: the process
        // clock and the simulated desktop's view).
        std::shared_ptr<const StateChangeDlgEnvironment> stateChangeDialog;
    };

    CKestrovaSessionModule();
    explicit CKestrovaSessionModule(Options options);
    ~CKestrovaSessionModule();
    CKestrovaSessionModule(const CKestrovaSessionModule&) = delete;
    CKestrovaSessionModule& operator=(const CKestrovaSessionModule&) = delete;

    // Switches after '-' or '/', each a whole word, without regard to case: the
    // first one known decides. False with *exitCode when the program ends here.
    bool ParseCommandLine(const std::vector<std::u16string>& arguments, int* exitCode);
    // The class keys in HKEY_CLASSES_ROOT, with the automation library's. Only the
    // machine's owner registers: anyone else gets E_ACCESSDENIED, nothing written.
    HRESULT RegisterServer(const std::u16string& programPath);
    HRESULT UnregisterServer();

    bool Init();
    // Init, the shutdown monitor, then the message loop; E_FAIL when Init fails.
    int Run();
    // Once no object of the agent is left (its own lock goes at Unload), the
    // monitor waits the shutdown time-out without new activity and posts WM_QUIT
    // to the hidden window, which ends the loop. Needs Init's window.
    bool StartShutdownMonitor();
    // The message loop until WM_QUIT; its exit code.
    int MessageLoop();
    HRESULT Unload();

    DWORD GetSessionID();
    void SetSession(IKestrovaQXSession* session);
    HRESULT SetSessionNotify(ISessionNotify* notify);
    // One registration: a new session object handed to a newly activated service.
    void CreateSessionInterface();
    HRESULT RegisterWithKestrovaQX(IKestrovaQXSession* session);
    // A call on the service's kept pointer failed because the connection is gone:
    // the pointers are released (once per pointer, logged) until the next event.
    void OnConnectionLost(ISessionNotify* notify, HRESULT hr);

    // The hidden window's procedure and its notifications (SessionWindow.cpp).
    static LRESULT WindowProc(plat::window::HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT WindowProcedure(plat::window::HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // True when a refused log-off was posted to be sent again from the queue.
    bool NotifyKestrovaQX(plat::window::HWND window, bool logon);
    void NotifyWM_WTSSESSION_CHANGE(WPARAM code);
    void NotifyDisplayPowerState(LPARAM state);

    plat::window::HWND GetWindow() const noexcept { return m_window; }
    UINT DisplayPowerMessage() const noexcept { return m_displayPowerMessage; }
    CComPtr<ISessionNotify> GetSessionNotify();
    CComPtr<IKestrovaQXSession> GetSession();
    CComPtr<IUnknown> GetQuery();
    CMonitorUserActivityThread* GetPoller() noexcept { return m_poller.get(); }
    bool IsUnloaded() const noexcept { return m_unloaded; }
    // The process's server lock count and shutdown monitor, which this module
    // installed and holds one lock of.
    plat::CServerLifetime& Lifetime() noexcept { return *m_lifetime; }
    // The session object's running-object table entry (0 when none).
    DWORD ActiveObjectCookie() const;
    // Registrations the thread has finished (tests wait for them, with a bound
    // that only guards against a hang).
    std::uint64_t Registrations() const;
    bool AwaitRegistrations(std::uint64_t count,
                            std::chrono::milliseconds timeout = plat::testing::kHangGuard) const;

private:
    void RegistrationThread();
    // Opens the service's event when it is there and the machine's owner made it.
    plat::sync::UniqueHandle OpenServiceEvent(const std::u16string& name, const std::string& path);
    void StartRegistrationThread();
    // The agent ends with its session also when it missed the log-off's
    // messages (started while they went round): once the session's folder
    // goes, it ends as after the log-off's WM_ENDSESSION. The thread sleeps on
    // the folder's watch and its stop.
    void StartSessionEndThread();
    void StopThreads() noexcept;
    bool ReadUser(std::u16string* user, std::u16string* domain);

    Options m_options;
    const plat::IClock& m_clock;
    std::shared_ptr<plat::CServerLifetime> m_lifetime;
    std::atomic<bool> m_ownLockHeld{true};
    mutable std::mutex m_mutex; // the notify pointer, the session object and the query object
    CComPtr<ISessionNotify> m_notify;
    CComPtr<IKestrovaQXSession> m_session;
    CComPtr<IUnknown> m_query;
    DWORD m_activeObjectCookie = 0; // the current session object's weak entry
    bool m_initialised = false;
    std::atomic<bool> m_unloaded{false};
    bool m_monitorsSet = false;
    plat::sync::UniqueHandle m_mutexHandle;
    plat::sync::UniqueHandle m_stopEvent;
    plat::window::HWND m_window = 0;
    UINT m_displayPowerMessage = 0;
    std::unique_ptr<CMonitorUserActivityThread> m_poller;
    std::thread m_registrationThread;
    plat::files::UniqueFd m_sessionEndStop; // an eventfd the session-end thread wakes on
    std::thread m_sessionEndThread;
    mutable std::condition_variable m_registered;
    std::uint64_t m_registrations = 0;
    std::uint64_t m_refusedInode = 0; // registration thread only

    QX_CLASS_LOGGER("KestrovaSession.KestrovaSessionModule")
};
