#include "kestrovasession/KestrovaSessionModule.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/ErrorReporting.h"
#include "common/PropertyService.h"
#include "common/RegistryHelpers.h"
#include "common/ServerRegistration.h"
#include "kestrovasession/KestrovaQXSession.h"
#include "kestrovasession/SessionAgentState.h"
#include "kestrovasession/StateChangeQuery.h"
#include "orvandel/OrvandelModule.h"
#include "platform/base/Text.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassTable.h"
#include "platform/com/RunningObjectTable.h"
#include "platform/identity/Security.h"
#include "platform/identity/SessionEndWatch.h"
#include "platform/identity/SessionFolder.h"
#include "platform/identity/Workstation.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/sync/ProcessShutdown.h"
#include "platform/window/Hooks.h"
#include "platform/window/Input.h"
#include "platform/window/SessionMessages.h"
#include "platform/window/SessionNotification.h"
#include "tembrixo/Tembrixo.h"

using namespace plat::window;

// The module whose window procedure the hidden window runs.
std::atomic<CKestrovaSessionModule*> g_agentModule{nullptr};

namespace {

constexpr GUID kTypeLib = MakeGuid("D76505DF-A407-4CC4-BFDC-D44DDE321685");

const LocalServerClass kClasses[] = {
    {CLSID_KestrovaQXSession, u"KestrovaQXSession Class", u"KestrovaSession.KestrovaQXSession.1",
     u"KestrovaSession.KestrovaQXSession"},
    {CLSID_StateChangeQuery, u"StateChangeQuery Class", u"KestrovaSession.StateChangeQuery.1",
     u"KestrovaSession.StateChangeQuery"},
};
constexpr char16_t kAppIdExeKey[] = u"AppID\\KestrovaSession.EXE";

std::u16string AppIdKey() { return u"AppID\\" + plat::GuidToString(APPID_KestrovaSession); }

CKestrovaSessionModule::Options WithDefaults(CKestrovaSessionModule::Options o)
{
    if (!o.connectService) {
        o.connectService = [](ISessionNotify** notify) {
            // COM refuses a call out of a thread that answers an input-synchronous
            // send; the stand-in's COM knows nothing of sends, so the desktop says.
            if (InInputSynchronousSend()) return RPC_E_CANTCALLOUT_ININPUTSYNCCALL;
            return plat::CoCreateInstance(CLSID_KestrovaQXService, nullptr,
                                          CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                          ISessionNotify::kIID, reinterpret_cast<void**>(notify));
        };
    }
    if (!o.initMonitors) o.initMonitors = [](HWND window) { return InitMonitors(window); };
    if (!o.termMonitors) o.termMonitors = [] { return TermMonitors(); };
    if (!o.lastInput) {
        o.lastInput = [](DWORD* tick) {
            LASTINPUTINFO info;
            if (!GetLastInputInfo(&info)) return false;
            *tick = info.dwTime;
            return true;
        };
    }
    if (!o.registerSessionNotification) o.registerSessionNotification = &WTSRegisterSessionNotification;
    if (!o.unregisterSessionNotification) o.unregisterSessionNotification = &WTSUnRegisterSessionNotification;
    if (!o.sessionOf) {
        o.sessionOf = [](DWORD* session) {
            return plat::sec::ProcessIdToSessionId(static_cast<DWORD>(::getpid()), session);
        };
    }
    return o;
}

// The uid that owns the state root: the machine's owner, the only one whose
// session event the agent trusts.
bool MachineOwner(uid_t* owner)
{
    struct stat st {};
    if (::stat(plat::StateRoot().c_str(), &st) != 0) return false;
    *owner = st.st_uid;
    return true;
}

// This program's own path, for the classes' local server.
std::u16string ProgramPath()
{
    std::vector<char> buffer(4096);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) return u"KestrovaSession";
    return plat::Utf8ToUtf16(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
}

} // namespace

CKestrovaSessionModule::CKestrovaSessionModule() : CKestrovaSessionModule(Options{}) {}

CKestrovaSessionModule::CKestrovaSessionModule(Options options)
    : m_options(WithDefaults(std::move(options))),
      m_clock(m_options.clock != nullptr ? *m_options.clock : plat::Clock()),
      m_lifetime(std::make_shared<plat::CServerLifetime>(m_clock)),
      m_stopEvent(plat::sync::CreateEvent(true, false))
{
    m_lifetime->Lock(); // the module's own, given back at Unload
    plat::SetServerLifetime(m_lifetime);
}

CKestrovaSessionModule::~CKestrovaSessionModule()
{
    CTraceScope trace(u"CKestrovaSessionModule::~CKestrovaSessionModule");
    // The loop has ended: nothing is left to post WM_QUIT to.
    m_lifetime->StopMonitor();
    Unload();
    CComPtr<ISessionNotify> notify;
    CComPtr<IUnknown> query;
    {
        std::lock_guard lock(m_mutex);
        std::swap(notify, m_notify);
        std::swap(query, m_query);
    }
    if (m_window != 0) DestroyWindow(m_window);
    if (m_window != 0) CSessionAgentState::Process().SetWindow(0);
    CKestrovaSessionModule* self = this;
    g_agentModule.compare_exchange_strong(self, nullptr);
    if (plat::CurrentServerLifetime() == m_lifetime) plat::SetServerLifetime(nullptr);
}

bool CKestrovaSessionModule::ParseCommandLine(const std::vector<std::u16string>& arguments, int* exitCode)
{
    CTraceScope trace(u"CKestrovaSessionModule::ParseCommandLine");
    for (const std::u16string& argument : arguments) {
        if (argument.size() < 2 || (argument[0] != u'-' && argument[0] != u'/')) continue;
        const std::u16string word = plat::ToUpperCopy(argument.substr(1));
        if (word == u"REGSERVER") {
            *exitCode = static_cast<int>(RegisterServer(ProgramPath()));
            return false;
        }
        if (word == u"UNREGSERVER") {
            *exitCode = static_cast<int>(UnregisterServer());
            return false;
        }
        if (word == u"QUIT") {
            if (const HWND running = FindWindowW(kAgentWindowClass, kAgentName))
                PostMessageW(running, WM_QUIT, 0, 0);
            *exitCode = 0;
            return false;
        }
    }
    return true;
}

HRESULT CKestrovaSessionModule::RegisterServer(const std::u16string& programPath)
{
    if (!plat::IsStateOwner()) return E_ACCESSDENIED;
    const std::u16string appId = plat::GuidToString(APPID_KestrovaSession);
    if (LONG rc = SetClassesRootString(AppIdKey(), u"", kAgentName)) return HRESULT_FROM_WIN32(rc);
    if (LONG rc = SetClassesRootString(kAppIdExeKey, u"AppID", appId)) return HRESULT_FROM_WIN32(rc);
    for (const LocalServerClass& c : kClasses)
        if (HRESULT hr = RegisterLocalServerClass(c, appId, programPath, true, kTypeLib); FAILED(hr)) return hr;
    // The scripts this agent runs use the desktop automation library.
    return DllRegisterServer();
}

HRESULT CKestrovaSessionModule::UnregisterServer()
{
    if (!plat::IsStateOwner()) return E_ACCESSDENIED;
    for (const LocalServerClass& c : kClasses) RemoveLocalServerClass(c);
    plat::RegDeleteTree(HKEY_CLASSES_ROOT, AppIdKey());
    plat::RegDeleteTree(HKEY_CLASSES_ROOT, kAppIdExeKey);
    return DllUnregisterServer();
}

bool CKestrovaSessionModule::Init()
{
    CTraceScope trace(u"CKestrovaSessionModule::Init");
    CPropertyService::InitInstance(u"KestrovaQX");

    m_mutexHandle.reset(plat::sync::CreateMutex(kAgentName));
    if (m_mutexHandle) {
        Log(qxlog::Info(), u"Created mutex");
    } else if (const DWORD err = plat::GetLastError(); err == ERROR_ALREADY_EXISTS) {
        Log(qxlog::Warn(),
            u"An instance of KestrovaSession is already running in user session {0:%u}; this instance will close.",
            GetSessionID());
        return false;
    } else {
        LogOSError(QX_HERE, err, u"Failed to create the KestrovaSession mutex.");
        return false;
    }
    if (!plat::SetProcessShutdownParameters(kAgentShutdownLevel, 0))
        Log(qxlog::Error(), u"SetProcessShutdownParameters failed ret={0:%d}",
            static_cast<std::int32_t>(plat::GetLastError()));

    m_displayPowerMessage = RegisterWindowMessageW(kDisplayPowerMessage);
    WNDCLASSEXW wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &CKestrovaSessionModule::WindowProc;
    wc.lpszClassName = kAgentWindowClass;
    if (RegisterClassExW(&wc) == 0 && plat::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        Log(qxlog::Error(), u"RegisterClassEx failed ret={0:%d}", static_cast<std::int32_t>(plat::GetLastError()));

    g_agentModule = this;
    Log(qxlog::Info(), u"Creating window...");
    // The simulated desktop places windows where asked (it knows no CW_USEDEFAULT);
    // a hidden window's place does not matter.
    m_window = CreateWindowExW(0, kAgentWindowClass, kAgentName, WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, 0, 0);
    if (m_window == 0) {
        Log(qxlog::Error(), u"CreateWindow failed ret={0:%d}", static_cast<std::int32_t>(plat::GetLastError()));
        return false;
    }
    // The simulated desktop sends no WM_CREATE: the window learns of itself here.
    WindowProcedure(m_window, WM_CREATE, 0, 0);
    // Without session notifications the agent runs on, its session counted active.
    if (m_options.registerSessionNotification &&
        !m_options.registerSessionNotification(m_window, NOTIFY_FOR_THIS_SESSION))
        LogOSError(QX_HERE, plat::GetLastError(), u"WTSRegisterSessionNotification failed.");

    if (const HRESULT hr = m_options.initMonitors(m_window); FAILED(hr)) {
        LogHResult(QX_HERE, hr, u"Failed to initialize Tembrixo.dll.");
        return false;
    }
    m_monitorsSet = true;
    Log(qxlog::Info(), u"Initialized Tembrixo.dll.");

    // Scripts run here see the desktop automation library's classes.
    RegisterOrvandelClasses();

    m_poller = std::make_unique<CMonitorUserActivityThread>(
        m_clock, m_options.lastInput, [this](ISessionNotify* notify, HRESULT hr) { OnConnectionLost(notify, hr); });
    m_poller->Start();
    StartRegistrationThread();
    m_initialised = true;
    return true;
}

int CKestrovaSessionModule::Run()
{
    CTraceScope trace(u"CKestrovaSessionModule::Run");
    if (!Init()) return E_FAIL;
    StartShutdownMonitor();
    StartSessionEndThread();
    return MessageLoop();
}

bool CKestrovaSessionModule::StartShutdownMonitor()
{
    if (m_window == 0) return false;
    const HWND window = m_window;
    return m_lifetime->StartMonitor([window] {
        Log(qxlog::Info(), u"No object of KestrovaSession is in use; ending.");
        PostMessageW(window, WM_QUIT, 0, 0);
    });
}

int CKestrovaSessionModule::MessageLoop()
{
    MSG msg;
    for (;;) {
        const int got = GetMessageW(&msg, 0, 0, 0);
        if (got == 0) return static_cast<int>(msg.wParam);
        if (got < 0) {
            LogOSError(QX_HERE, plat::GetLastError(), u"The message loop failed.");
            return E_FAIL;
        }
        DispatchMessageW(&msg);
    }
}

HRESULT CKestrovaSessionModule::Unload()
{
    if (m_unloaded.exchange(true)) return S_OK;
    CTraceScope trace(u"CKestrovaSessionModule::Unload");
    StopThreads();
    if (m_monitorsSet) {
        if (const HRESULT hr = m_options.termMonitors(); FAILED(hr))
            LogHResult(QX_HERE, hr, u"Failed to uninitialize Tembrixo.dll");
        else
            Log(qxlog::Info(), u"Successfully uninitialized Tembrixo.dll");
        m_monitorsSet = false;
    }
    // The module's objects go now; what the service still holds goes with its
    // connection, and the shutdown monitor ends the loop once nothing is left.
    CComPtr<IKestrovaQXSession> session;
    CComPtr<IUnknown> query;
    DWORD cookie = 0;
    {
        std::lock_guard lock(m_mutex);
        std::swap(session, m_session);
        std::swap(query, m_query);
        std::swap(cookie, m_activeObjectCookie);
    }
    // A weak entry holds no reference: revoked while the object surely lives.
    if (cookie != 0) plat::RevokeActiveObject(cookie);
    session.Reset();
    query.Reset();
    if (m_ownLockHeld.exchange(false)) m_lifetime->Unlock();
    // The agent is done with its session: a service that starts meanwhile (or the
    // next log-on) sees no agent there and starts one, though this process may
    // take a while yet to end.
    m_mutexHandle.reset();
    if (m_initialised) Log(qxlog::Info(), u"============>  KestrovaSession is stopped  <============");
    return S_OK;
}

void CKestrovaSessionModule::StartSessionEndThread()
{
    if (m_window == 0 || m_sessionEndThread.joinable()) return;
    // The watch is set before the thread starts: a folder that goes from now on is seen.
    auto watch = std::make_shared<plat::sec::SessionEndWatch>(GetSessionID());
    if (watch->State() != plat::sec::SessionEndWatch::Watching::Yes) {
        if (watch->State() == plat::sec::SessionEndWatch::Watching::Failed)
            Log(qxlog::Warn(), u"The end of the session cannot be watched ({0:%d}): only the log-off's messages end the agent.",
                watch->Error());
        return;
    }
    m_sessionEndStop.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (m_sessionEndStop.Get() < 0) {
        Log(qxlog::Warn(), u"The end of the session cannot be watched ({0:%d}): only the log-off's messages end the agent.",
            errno);
        return;
    }
    const int stop = m_sessionEndStop.Get();
    m_sessionEndThread = std::thread([watch, stop] {
        for (;;) {
            // A session that ended while the agent started is seen at once.
            if (watch->Ended()) {
                // The session's desktop went with the folder: no window takes a
                // message any more. The end runs as after the log-off's
                // WM_ENDSESSION: the program's instances are taken as the
                // session's, and the loop ends through the process's own queue
                // (the agent then waits for them, main.cpp).
                Log(qxlog::Info(), u"The session's folder is gone; the agent ends with its session.");
                CSessionAgentState::Process().Tray().OnSessionEnd();
                PostQuitMessage(0);
                return;
            }
            pollfd fds[2] = {{watch->Descriptor(), POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
        }
    });
}

void CKestrovaSessionModule::StopThreads() noexcept
{
    plat::sync::SetEvent(m_stopEvent.get());
    if (m_sessionEndThread.joinable()) {
        const std::uint64_t one = 1;
        if (::write(m_sessionEndStop.Get(), &one, sizeof one) < 0) {
            // An eventfd's counter cannot overflow from one write: nothing to do.
        }
        m_sessionEndThread.join();
    }
    if (m_registrationThread.joinable()) m_registrationThread.join();
    if (m_poller) {
        m_poller->Stop();
        m_poller.reset();
    }
}

DWORD CKestrovaSessionModule::GetSessionID()
{
    DWORD session = 0;
    if (!m_options.sessionOf(&session)) {
        Log(qxlog::Error(), u"ProcessIdToSessionId failed ret={0:%d}", static_cast<std::int32_t>(plat::GetLastError()));
        return 0;
    }
    return session;
}

void CKestrovaSessionModule::SetSession(IKestrovaQXSession* session)
{
    if (session == nullptr) {
        Log(qxlog::Error(), u"Invalid parameter pSession(NULL)");
        return;
    }
    CComPtr<IKestrovaQXSession> replaced(session);
    std::lock_guard lock(m_mutex);
    std::swap(replaced, m_session);
    // The replaced object's weak entry goes before the module's reference does,
    // so the table never names an object that is gone.
    if (m_activeObjectCookie != 0) {
        plat::RevokeActiveObject(m_activeObjectCookie);
        m_activeObjectCookie = 0;
    }
}

DWORD CKestrovaSessionModule::ActiveObjectCookie() const
{
    std::lock_guard lock(m_mutex);
    return m_activeObjectCookie;
}

HRESULT CKestrovaSessionModule::SetSessionNotify(ISessionNotify* notify)
{
    CComPtr<ISessionNotify> replaced(notify);
    {
        std::lock_guard lock(m_mutex);
        std::swap(replaced, m_notify);
    }
    if (m_poller) m_poller->SetSessionNotify(notify);
    if (notify == nullptr) {
        if (replaced) return S_OK; // forgetting it
        Log(qxlog::Error(), u"Invalid parameter pUnk(NULL)");
        return E_INVALIDARG;
    }
    return S_OK;
}

CComPtr<ISessionNotify> CKestrovaSessionModule::GetSessionNotify()
{
    std::lock_guard lock(m_mutex);
    return m_notify;
}

CComPtr<IKestrovaQXSession> CKestrovaSessionModule::GetSession()
{
    std::lock_guard lock(m_mutex);
    return m_session;
}

CComPtr<IUnknown> CKestrovaSessionModule::GetQuery()
{
    std::lock_guard lock(m_mutex);
    return m_query;
}

void CKestrovaSessionModule::CreateSessionInterface()
{
    CTraceScope trace(u"CKestrovaSessionModule::CreateSessionInterface");
    try {
        CComPtr<IKestrovaQXSession> session = MakeComObject<CKestrovaQXSession>();
        SetSession(session.Get());
        CComPtr<ISessionNotify> notify;
        const HRESULT connected = m_options.connectService(notify.Receive());
        if (FAILED(connected) || !notify) {
            Log(qxlog::Info(), u"KestrovaQX cannot be reached (0x{0:%x}); waiting for it to signal the session event.",
                static_cast<std::uint32_t>(connected));
        } else {
            if (const HRESULT hr = SetSessionNotify(notify.Get()); FAILED(hr))
                ThrowHResultA(QX_HERE, hr, "SetSessionNotify");
            if (const HRESULT hr = RegisterWithKestrovaQX(session.Get()); FAILED(hr)) {
                if (hr == RPC_E_DISCONNECTED) OnConnectionLost(notify.Get(), hr);
                ThrowHResultA(QX_HERE, hr, "RegisterWithKestrovaQX");
            }
            DWORD cookie = 0;
            if (const HRESULT hr = plat::RegisterActiveObject(session.Get(), CLSID_KestrovaQXSession,
                                                              ACTIVEOBJECT_WEAK, &cookie);
                FAILED(hr))
                ThrowHResultA(QX_HERE, hr, "RegisterActiveObject");
            {
                std::lock_guard lock(m_mutex);
                // Kept only while this object is still the module's.
                if (m_session.Get() == session.Get() && m_activeObjectCookie == 0)
                    std::swap(cookie, m_activeObjectCookie);
            }
            if (cookie != 0) plat::RevokeActiveObject(cookie);
        }
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"The was an unexpected error setting up the callback interfaces.");
    }
    {
        std::lock_guard lock(m_mutex);
        ++m_registrations;
    }
    m_registered.notify_all();
}

HRESULT CKestrovaSessionModule::RegisterWithKestrovaQX(IKestrovaQXSession* session)
{
    CTraceScope trace(u"CKestrovaSessionModule::RegisterWithKestrovaQX");
    CComPtr<IUnknown> query;
    CComPtr<ISessionNotify> notify;
    {
        std::lock_guard lock(m_mutex);
        if (!m_query) m_query = MakeComObject<CStateChangeQuery>(m_options.stateChangeDialog);
        query = m_query;
        notify = m_notify;
    }
    // Checked before the first call, not after it as a null pointer would crash.
    if (!notify || session == nullptr) {
        Log(qxlog::Error(), u"Invalid parameter pIKestrovaQXSession or m_pISessionNotify(NULL)");
        return E_NOINTERFACE;
    }
    if (HRESULT hr = notify->AddStateChangeNotifier(query.Get()); FAILED(hr)) {
        Log(qxlog::Error(), u"AddStateChangeNotifier failed hr={0:%d}", static_cast<std::int32_t>(hr));
        return hr;
    }
    // The service may take its time to call again once it knows the agent.
    m_lifetime->SetTimeout(kRegisteredShutdownTimeoutMs);
    if (HRESULT hr = session->SetSessionNotify(notify.Get()); FAILED(hr)) {
        Log(qxlog::Error(), u"SetSessionNotify failed hr={0:%d}", static_cast<std::int32_t>(hr));
        return hr;
    }
    std::u16string user, domain;
    ReadUser(&user, &domain);
    if (HRESULT hr = notify->SetQXSession(session, GetSessionID(), static_cast<DWORD>(::getpid()), BSTR(domain),
                                          BSTR(user));
        FAILED(hr)) {
        Log(qxlog::Error(), u"SetQXSession failed hr={0:%d}", static_cast<std::int32_t>(hr));
        return hr;
    }
    if (HRESULT hr = session->SetUsername(BSTR(user)); FAILED(hr)) {
        Log(qxlog::Error(), u"SetUsername failed hr={0:%d}", static_cast<std::int32_t>(hr));
        return hr;
    }
    return S_OK;
}

void CKestrovaSessionModule::OnConnectionLost(ISessionNotify* notify, HRESULT hr)
{
    if (hr != RPC_E_DISCONNECTED || notify == nullptr) return;
    CComPtr<ISessionNotify> dropped;
    {
        std::lock_guard lock(m_mutex);
        if (m_notify.Get() != notify) return; // already dropped, or replaced by a newer registration
        std::swap(dropped, m_notify);
    }
    if (m_poller) m_poller->DropSessionNotify(notify);
    CSessionAgentState::Process().DropNotify(notify);
    Log(qxlog::Warn(), u"The connection to KestrovaQX was lost; waiting for the service to ask for a new registration.");
}

std::uint64_t CKestrovaSessionModule::Registrations() const
{
    std::lock_guard lock(m_mutex);
    return m_registrations;
}

bool CKestrovaSessionModule::AwaitRegistrations(std::uint64_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_registered.wait_for(lock, timeout, [&] { return m_registrations >= count; });
}

bool CKestrovaSessionModule::ReadUser(std::u16string* user, std::u16string* domain)
{
    plat::sec::WKSTA_USER_INFO_1 info;
    if (plat::sec::NetWkstaUserGetInfo(nullptr, 1, &info) != plat::sec::NERR_Success) {
        user->clear();
        domain->clear();
        return false;
    }
    *user = info.wkui1_username;
    *domain = info.wkui1_logon_domain;
    return true;
}

void CKestrovaSessionModule::StartRegistrationThread()
{
    m_registrationThread = std::thread([this] {
        const HRESULT com = plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(com)) {
            LogHResult(QX_HERE, com, u"CoInitializeEx");
            return;
        }
        try {
            RegistrationThread();
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"The registration thread ended.");
        }
        plat::CoUninitialize();
    });
}

plat::sync::UniqueHandle CKestrovaSessionModule::OpenServiceEvent(const std::u16string& name, const std::string& path)
{
    uid_t owner = 0, machine = 0;
    plat::sync::UniqueHandle event(plat::sync::OpenEventToWait(name, &owner));
    const DWORD error = event ? ERROR_SUCCESS : plat::GetLastError();
    if (!event && error != ERROR_ACCESS_DENIED) return event;
    struct stat st {};
    if (!event) {
        if (::lstat(path.c_str(), &st) != 0) return event;
        owner = st.st_uid;
    }
    if (event && MachineOwner(&machine) && owner == machine) return event;
    // Anyone else could set it at will, or hold its name so the service's never
    // comes. Logged once per planted file: the session folder changes often.
    if (!event || ::lstat(path.c_str(), &st) == 0) {
        if (st.st_ino != m_refusedInode) {
            m_refusedInode = st.st_ino;
            Log(qxlog::Error(),
                u"Refused the session event {0:%s}: it belongs to uid {1:%u}, not to the machine's owner.",
                plat::Utf8ToUtf16(path), static_cast<std::uint32_t>(owner));
        }
    }
    return {};
}

void CKestrovaSessionModule::RegistrationThread()
{
    const DWORD session = GetSessionID();
    const std::u16string eventName = kSessionEventPrefix + plat::Utf8ToUtf16(std::to_string(session));
    const std::u16string name = u"Session\\" + plat::Utf8ToUtf16(std::to_string(session)) + u"\\" + eventName;
    const std::string folder = plat::StatePath(plat::sec::SessionFolderName(session));
    const std::string path = folder + "/" + plat::Utf16ToUtf8(eventName);

    plat::sync::UniqueHandle event;
    plat::sync::UniqueHandle watch;
    bool refusedOrMissingLogged = false;
    bool registered = false;
    for (;;) {
        if (!event) {
            // Watch first, then look: an event made in between still wakes the wait.
            if (!watch) {
                watch.reset(plat::sync::FindFirstChangeNotification(plat::Utf8ToUtf16(folder), false,
                                                                    plat::sync::FILE_NOTIFY_CHANGE_FILE_NAME));
                if (!watch && !refusedOrMissingLogged) {
                    LogOSError(QX_HERE, plat::GetLastError(), u"Cannot watch the session folder for the service's event.");
                    refusedOrMissingLogged = true;
                }
            }
            event = OpenServiceEvent(name, path);
            if (event) {
                Log(qxlog::Info(), u"Created event for communication with server, id {0:%s}", eventName);
                watch.reset();
                // A service made it since this agent registered: one that started
                // (again, after a crash) and set it before this agent held it, when
                // the signal went with the moment. It is taken as given; one still
                // pending is the same request.
                if (registered) {
                    plat::sync::WaitForSingleObject(event.get(), 0, m_clock);
                    Log(qxlog::Info(), u"The service's event appeared; registering with the service again.");
                    CreateSessionInterface();
                }
            }
        }
        // Looked (or watching) before registering: a service that starts between
        // the two still reaches this agent.
        if (!registered) {
            CreateSessionInterface();
            registered = true;
        }
        plat::sync::HANDLE handles[2] = {m_stopEvent.get(), event ? event.get() : watch.get()};
        const DWORD count = handles[1] != nullptr ? 2 : 1;
        const DWORD result = plat::sync::WaitForMultipleObjects(count, handles, plat::sync::INFINITE, m_clock);
        if (result == plat::sync::WAIT_OBJECT_0) break;
        if (result == plat::sync::WAIT_OBJECT_0 + 1) {
            if (event) {
                Log(qxlog::Debug(), u"Event signaled; recreating session interface");
                CreateSessionInterface();
            } else {
                plat::sync::FindNextChangeNotification(watch.get());
            }
            continue;
        }
        // The event (or the watch) broke, e.g. the session folder went: start over.
        LogOSError(QX_HERE, plat::GetLastError(), u"Waiting for the service's event failed.");
        event.reset();
        watch.reset();
        if (plat::sync::WaitForSingleObject(m_stopEvent.get(), 0, m_clock) == plat::sync::WAIT_OBJECT_0) break;
        // Without a folder to watch there is nothing to wait for but the stop.
        watch.reset(plat::sync::FindFirstChangeNotification(plat::Utf8ToUtf16(folder), false,
                                                            plat::sync::FILE_NOTIFY_CHANGE_FILE_NAME));
        if (!watch && !event) {
            plat::sync::WaitForSingleObject(m_stopEvent.get(), plat::sync::INFINITE, m_clock);
            break;
        }
    }
    Log(qxlog::Debug(), u"Module unloaded, ending thread");
}
