// The hidden window's procedure and the notifications it sends to the service.
#include "common/ErrorReporting.h"
#include "kestrovasession/KestrovaSessionModule.h"
#include "kestrovasession/SessionAgentState.h"
#include "platform/com/Apartment.h"
#include "platform/window/SessionMessages.h"

using namespace plat::window;

extern std::atomic<CKestrovaSessionModule*> g_agentModule;

namespace {

constexpr UINT kExitCommand = 105;

const char16_t* SessionChangeName(WPARAM code)
{
    switch (code) {
    case WTS_CONSOLE_CONNECT: return u"WTS_CONSOLE_CONNECT";
    case WTS_CONSOLE_DISCONNECT: return u"WTS_CONSOLE_DISCONNECT";
    case WTS_REMOTE_CONNECT: return u"WTS_REMOTE_CONNECT";
    case WTS_REMOTE_DISCONNECT: return u"WTS_REMOTE_DISCONNECT";
    case WTS_SESSION_LOGON: return u"WTS_SESSION_LOGON";
    case WTS_SESSION_LOGOFF: return u"WTS_SESSION_LOGOFF";
    case WTS_SESSION_LOCK: return u"WTS_SESSION_LOCK";
    case WTS_SESSION_UNLOCK: return u"WTS_SESSION_UNLOCK";
    default: return nullptr;
    }
}

// Initialises COM for the one notification and undoes it.
struct ComScope {
    HRESULT hr = plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ~ComScope()
    {
        if (SUCCEEDED(hr)) plat::CoUninitialize();
    }
};

} // namespace

LRESULT CKestrovaSessionModule::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    CKestrovaSessionModule* module = g_agentModule.load();
    // Only the module's own window: a message left for an earlier one goes nowhere.
    if (module == nullptr || window != module->GetWindow()) return DefWindowProcW(window, message, wParam, lParam);
    try {
        return module->WindowProcedure(window, message, wParam, lParam);
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"The window procedure failed.");
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr, u"The window procedure failed.");
    }
    return 0;
}

LRESULT CKestrovaSessionModule::WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == m_displayPowerMessage && message != 0) {
        NotifyDisplayPowerState(lParam);
        return 0;
    }
    switch (message) {
    case WM_CREATE:
        m_window = window;
        CSessionAgentState::Process().SetWindow(window);
        PostMessageW(window, WM_AGENT_LOGON, 0, 0);
        return 0;
    case WM_AGENT_LOGON:
        NotifyKestrovaQX(window, true);
        return 0;
    case WM_AGENT_LOGOFF:
        NotifyKestrovaQX(window, false);
        PostQuitMessage(0);
        return 0;
    case WM_WTSSESSION_CHANGE: {
        NotifyWM_WTSSESSION_CHANGE(wParam);
        auto& active = CSessionAgentState::Process().sessionActive;
        switch (wParam) {
        case WTS_CONSOLE_CONNECT:
        case WTS_REMOTE_CONNECT:
        case WTS_SESSION_LOGON:
        case WTS_SESSION_UNLOCK: active = true; break;
        case WTS_CONSOLE_DISCONNECT:
        case WTS_REMOTE_DISCONNECT:
        case WTS_SESSION_LOGOFF:
        case WTS_SESSION_LOCK: active = false; break;
        default: break;
        }
        return 0;
    }
    case WM_QUERYENDSESSION:
        // The agent never holds a log-off up; Windows' default answer.
        return 1;
    case WM_ENDSESSION:
        if (wParam != 0 && (static_cast<std::uint64_t>(lParam) & ENDSESSION_LOGOFF) != 0) {
            // The notification-area program goes with the session, also when it
            // missed the log-off's messages; the agent waits for it before it ends.
            CSessionAgentState::Process().Tray().OnSessionEnd();
            const bool retry = NotifyKestrovaQX(window, false);
            Unload();
            // Nothing is left to do; a refused log-off still comes from the queue first.
            if (!retry) PostQuitMessage(0);
        }
        return 0;
    case WM_POWERBROADCAST: return wParam == PBT_APMQUERYSUSPEND ? 1 : 0;
    case WM_COMMAND:
        if ((wParam & 0xFFFF) == kExitCommand) {
            DestroyWindow(window);
            // The simulated desktop sends no WM_DESTROY of its own.
            return WindowProcedure(window, WM_DESTROY, 0, 0);
        }
        return DefWindowProcW(window, message, wParam, lParam);
    case WM_DESTROY:
        if (m_options.unregisterSessionNotification) m_options.unregisterSessionNotification(window);
        PostQuitMessage(0);
        return 0;
    case WM_PAINT: return 0;
    default: return DefWindowProcW(window, message, wParam, lParam);
    }
}

bool CKestrovaSessionModule::NotifyKestrovaQX(HWND window, bool logon)
{
    CTraceScope trace(u"CKestrovaSessionModule::NotifyKestrovaQX");
    ComScope com;
    if (FAILED(com.hr)) {
        Log(qxlog::Error(), u"Unable to initialize COM. Error = (0x{0:%x}) {1:%s}", static_cast<std::uint32_t>(com.hr),
            plat::SystemMessageText(static_cast<DWORD>(com.hr)));
        return false;
    }
    CComPtr<ISessionNotify> notify;
    const HRESULT hr = m_options.connectService(notify.Receive());
    if (hr == RPC_E_CANTCALLOUT_ININPUTSYNCCALL && !logon) {
        Log(qxlog::Info(), u"NotifyKestrovaQX - RPC_E_CANTCALLOUT_ININPUTSYNCCALL");
        PostMessageW(window, WM_AGENT_LOGOFF, 0, 0);
        return true;
    }
    if (FAILED(hr) || !notify) {
        Log(qxlog::Error(), u"Unable to connect to KestrovaQXService, error = {0:%d} (0x{1:%x})",
            static_cast<std::int32_t>(hr), static_cast<std::uint32_t>(hr));
        return false;
    }
    std::u16string user, domain;
    ReadUser(&user, &domain);
    if (logon) {
        if (HRESULT call = notify->OnUserLogin(BSTR(user), BSTR(domain)); FAILED(call))
            Log(qxlog::Error(), u"Login notification to KestrovaQXService failed, error = {0:%d} (0x{1:%x})",
                static_cast<std::int32_t>(call), static_cast<std::uint32_t>(call));
    } else if (HRESULT call = notify->OnUserLogout(BSTR(user), BSTR(domain)); FAILED(call)) {
        Log(qxlog::Error(), u"Logout notification to KestrovaQXService failed, error = {0:%d} (0x{1:%x})",
            static_cast<std::int32_t>(call), static_cast<std::uint32_t>(call));
    }
    return false;
}

void CKestrovaSessionModule::NotifyWM_WTSSESSION_CHANGE(WPARAM code)
{
    CTraceScope trace(u"CKestrovaSessionModule::NotifyWM_WTSSESSION_CHANGE");
    ComScope com;
    if (FAILED(com.hr)) {
        Log(qxlog::Error(), u"Unable to initialize COM. Error = (0x{0:%x}) {1:%s}", static_cast<std::uint32_t>(com.hr),
            plat::SystemMessageText(static_cast<DWORD>(com.hr)));
        return;
    }
    CComPtr<ISessionNotify> notify;
    const HRESULT hr = m_options.connectService(notify.Receive());
    if (FAILED(hr) || !notify) {
        Log(qxlog::Error(), u"Unable to connect to KestrovaQXService, error = {0:%d} (0x{1:%x})",
            static_cast<std::int32_t>(hr), static_cast<std::uint32_t>(hr));
        return;
    }
    std::u16string user, domain;
    ReadUser(&user, &domain);
    if (const char16_t* name = SessionChangeName(code))
        Log(qxlog::Info(), u"Notifying KestrovaQX of {0:%s}", std::u16string(name));
    if (HRESULT call = notify->OnSessionChange(static_cast<std::int32_t>(code), BSTR(user), BSTR(domain)); FAILED(call))
        Log(qxlog::Error(), u"Error calling NotifyWM_WTSSESSION_CHANGE = {0:%d} (0x{1:%x})",
            static_cast<std::int32_t>(call), static_cast<std::uint32_t>(call));
}

void CKestrovaSessionModule::NotifyDisplayPowerState(LPARAM state)
{
    switch (state) {
    case -1: Log(qxlog::Info(), u"Session received a display turned on message"); break;
    case 1: Log(qxlog::Info(), u"Session received a display low power message."); break;
    case 2: Log(qxlog::Info(), u"Session received a display turned off message."); break;
    default: break;
    }
    CComPtr<ISessionNotify> notify = GetSessionNotify();
    if (!notify) {
        Log(qxlog::Error(), u"Cannot notify KestrovaQX service of display message since there is no interface.");
        return;
    }
    const HRESULT hr = notify->OnDisplayStateChange(static_cast<std::int32_t>(state));
    if (FAILED(hr)) {
        LogHResult(QX_HERE, hr, u"OnDisplayStateChange failed.");
        OnConnectionLost(notify.Get(), hr);
    }
}
