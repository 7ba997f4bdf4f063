#include "kestrovaqx/service/ServiceModule.h"

#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "common/ErrorReporting.h"
#include "common/LoggerManager.h"
#include "common/QuorlanException.h"
#include "common/RegistryHelpers.h"
#include "common/StringHelpers.h"
#include "common/WindowsVersion.h"
#include "common/remoting/RemotingLogSink.h"
#include "common/ServerRegistration.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/config/PowerTargets.h"
#include "kestrovaqx/monitoring/Monitor.h"
#include "kestrovaqx/power/PowerSchemeUtils.h"
#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "kestrovaqx/service/KestrovaQXStartup.h"
#include "kestrovaqx/service/com/KestrovaQXService.h"
#include "kestrovaqx/sessions/KestrovaQXSessionInterface.h"
#include "kestrovaqx/sessions/SessionProxy.h"
#include "kestrovaqx/usage/PredictiveControl.h"
#include "kestrovaqx/usage/UsagePolicy.h"
#include "platform/base/PeerLineLimiter.h"
#include "platform/base/Text.h"
#include "platform/com/Apartment.h"
#include "platform/com/Guid.h"
#include "platform/com/Security.h"
#include "platform/com/remote/RemotingRuntime.h"
#include "platform/osversion/OsVersion.h"
#include "platform/files/CheckedFile.h"
#include "platform/files/TrustedFile.h"
#include "platform/identity/SchedulingPriority.h"
#include "platform/registry/Registry.h"
#include "platform/scm/StopSignals.h"
#include "platform/stateroot/StateRoot.h"

namespace {

// The served classes' limits. A test's state root shortens the idle close
// (KESTROVA_REMOTING_IDLE_SECONDS, 1 to 30), which it would otherwise sit out.
plat::remote::RemotingLimits ServedLimits()
{
    plat::remote::RemotingLimits limits;
    if (const char* idle = std::getenv("KESTROVA_REMOTING_IDLE_SECONDS")) {
        const long seconds = std::strtol(idle, nullptr, 10);
        if (seconds >= 1 && seconds < limits.idleClose.count()) limits.idleClose = std::chrono::seconds(seconds);
    }
    return limits;
}

// One line on standard error naming what failed, where, and the system's own
// words for the code, so a damaged hive, a read-only state root and a full disk
// each say what they are.
void ReportStartFailure(std::string_view what, const std::string& where, std::uint32_t code)
{
    std::cerr << "kestrovaqx: " << what << " " << where << ": " << plat::Utf16ToUtf8(GetSystemErrorText(code))
              << " (" << code << ")" << std::endl;
}

// The registry answers with a code only: the file to name is the first of the
// hive and the files SQLite keeps beside it that is refused (a link, a FIFO, a
// folder, another user's), else the hive itself.
std::string RefusedHiveFile()
{
    const std::string hive = plat::RegHivePath();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string path = hive + suffix;
        if (plat::files::CheckPlainFileOrAbsent(path) != ERROR_SUCCESS ||
            plat::files::CheckTrustedOwnerOrAbsent(path) != ERROR_SUCCESS)
            return path;
    }
    return hive;
}

constexpr std::u16string_view kServiceKeyPath = u"Software\\Quorlan\\KestrovaQX";
constexpr std::u16string_view kServicesPath = u"SYSTEM\\CurrentControlSet\\Services\\";

// The display's states as the monitor knows them.
constexpr std::int32_t kDisplayOff = DisplayOff;
constexpr std::int32_t kDisplayOn = DisplayOn;

log4cxx::LevelPtr Fatal() { return log4cxx::Level::getFatal(); }

// Closes a handle of the service control manager when it goes.
class ScHandle {
public:
    explicit ScHandle(SC_HANDLE handle = nullptr) : m_handle(handle) {}
    ~ScHandle()
    {
        if (m_handle) plat::CloseServiceHandle(m_handle);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    SC_HANDLE m_handle;
};

// The program's own path, for the service's image path.
std::u16string ProgramPath()
{
    std::vector<char> buffer(4096);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) return u"kestrovaqx";
    return FromUtf8(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
}

// The service's own notices: the start-up coordinator, and the monitor's place.
class CServiceNotices : public IServiceNotices {
public:
    HRESULT Startup() override { return CKestrovaQXStartup::Startup(); }
    void Shutdown() override { CKestrovaQXStartup::Shutdown(); }
    void OnShutdown() override { CKestrovaQXStartup::OnShutdown(); }
    void OnWake() override { CKestrovaQXStartup::OnWake(); }
    void OnSleep() override { CKestrovaQXStartup::OnSleep(); }
    // Every power event and display change also goes to the monitor, once it runs.
    void ProcessPowerBroadcast(DWORD eventType, void* eventData) override
    {
        try {
            CMonitor& monitor = CMonitor::GetInstance();
            if (monitor.IsStarted()) monitor.ProcessPowerBroadcast(eventType, eventData);
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e);
        }
    }
    void OnDisplayStateChange(std::int32_t state) override
    {
        try {
            CMonitor& monitor = CMonitor::GetInstance();
            if (monitor.IsStarted()) monitor.OnDisplayStateChange(state);
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e);
        }
    }
};

void StaticServiceMain(DWORD argc, char16_t** argv)
{
    CServiceModule::SetUpLogging();
    GetServiceModule().ServiceMain(argc, argv);
}

DWORD StaticHandler(DWORD control, DWORD eventType, void* eventData, void* context)
{
    return static_cast<CServiceModule*>(context)->Handler(control, eventType, eventData);
}

} // namespace

EServiceSwitch ParseServiceSwitch(std::u16string_view commandLine)
{
    struct Switch {
        std::u16string_view text;
        EServiceSwitch value;
    };
    static constexpr Switch kSwitches[] = {{u"UNREGSERVER", EServiceSwitch::UnregServer},
                                           {u"REGSERVER", EServiceSwitch::RegServer},
                                           {u"SERVICE", EServiceSwitch::Service},
                                           {u"START", EServiceSwitch::Start}};
    for (std::size_t i = 0; i < commandLine.size(); ++i) {
        if (commandLine[i] != u'-' && commandLine[i] != u'/') continue;
        const std::u16string rest = plat::ToUpperCopy(commandLine.substr(i + 1));
        for (const Switch& s : kSwitches)
            if (rest == s.text) return s.value;
    }
    return EServiceSwitch::None;
}

CServiceModule::CServiceModule(IServiceNotices& notices) : m_notices(notices) { Init(); }

CServiceModule::~CServiceModule()
{
    if (plat::sync::HANDLE event = m_hStopEvent.exchange(nullptr)) plat::sync::CloseHandle(event);
}

void CServiceModule::Init()
{
    m_bService = false;
    m_hServiceStatus = nullptr;
    std::lock_guard lock(m_statusLock);
    m_status = SERVICE_STATUS{};
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_status.dwCurrentState = SERVICE_STOPPED;
    m_status.dwControlsAccepted = kAcceptedControls;
}

SERVICE_STATUS CServiceModule::GetStatus() const
{
    std::lock_guard lock(m_statusLock);
    return m_status;
}

void CServiceModule::MessageBox(std::u16string_view text)
{
    // No desktop to show a box on: the text goes to the console and the log.
    std::cerr << ToUtf8(kServiceName) << ": " << ToUtf8(text) << std::endl;
    Log(qxlog::Error(), u"{0:%s}", text);
}

DWORD CServiceModule::ReportError(std::u16string_view operation, bool raise, DWORD errorCode)
{
    if (errorCode == 0) {
        LogGlobal(qxlog::Error(), u"{0:%s}\n", operation);
    } else {
        const std::u16string text = plat::SystemMessageText(errorCode);
        if (text.empty())
            LogGlobal(qxlog::Error(), u"{0:%s} failed: Unknown error {1:%lu}", operation, errorCode);
        else
            LogGlobal(qxlog::Error(), u"{0:%s} failed ({1:%lu}): {2:%s}", operation, errorCode, text);
    }
    if (raise) throw COSException(static_cast<std::int32_t>(errorCode));
    return errorCode;
}

bool CServiceModule::IsInstalled()
{
    ScHandle manager(plat::OpenSCManager({}, {}, SC_MANAGER_ALL_ACCESS));
    if (!manager) return false;
    ScHandle service(plat::OpenService(manager.Get(), kServiceName, SERVICE_QUERY_CONFIG));
    return static_cast<bool>(service);
}

bool CServiceModule::Install()
{
    if (IsInstalled()) return true;
    ScHandle manager(plat::OpenSCManager({}, {}, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        MessageBox(u"Couldn't open service manager");
        return false;
    }
    ScHandle service(plat::CreateService(manager.Get(), kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                         ProgramPath(), {}, {u"RPCSS"}, {}));
    if (!service) {
        MessageBox(u"Couldn't create service");
        return false;
    }
    plat::RegKey key;
    std::u16string path(kServicesPath);
    path += kServiceName;
    if (key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ | KEY_WRITE) == ERROR_SUCCESS) {
        try {
            SetRegistryWSTR(key, u"Description", kDescription);
        } catch (const COSException&) {
            // Logged where it failed; the service works without its description.
        }
    }
    return true;
}

bool CServiceModule::Uninstall()
{
    if (!IsInstalled()) {
        // A plain-program instance waits on the stop event: end it.
        plat::sync::UniqueHandle event(plat::sync::OpenEvent(kStopEventName));
        if (event) plat::sync::SetEvent(event.get());
        return true;
    }
    ScHandle manager(plat::OpenSCManager({}, {}, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        MessageBox(u"Couldn't open service manager");
        return false;
    }
    ScHandle service(plat::OpenService(manager.Get(), kServiceName, SERVICE_STOP | SERVICE_DELETE));
    if (!service) {
        MessageBox(u"Couldn't open service");
        return false;
    }
    SERVICE_STATUS status;
    plat::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
    if (!plat::DeleteService(service.Get())) {
        MessageBox(u"Service could not be deleted");
        return false;
    }
    return true;
}

HRESULT CServiceModule::RegisterServer(bool /*registerTypeLibrary*/, bool installService)
{
    HRESULT hr = plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return hr;
    struct ComScope {
        ~ComScope() { plat::CoUninitialize(); }
    } comScope;

    Uninstall();
    // The application identity.
    if (LONG rc = SetClassesRootString(kAppIdKey, u"", kServiceName)) return HRESULT_FROM_WIN32(rc);
    if (LONG rc = SetClassesRootString(kAppIdExeKey, u"AppID", kAppId)) return HRESULT_FROM_WIN32(rc);

    plat::RegKey appId;
    if (LONG rc = appId.Open(HKEY_CLASSES_ROOT, kAppIdKey, KEY_READ | KEY_WRITE)) return HRESULT_FROM_WIN32(rc);
    plat::RegDeleteValue(appId, u"LocalService");
    // Call security of remote callers is not carried over: no "AuthenticationLevel".
    if (installService) {
        try {
            SetRegistryWSTR(appId, u"LocalService", kServiceName);
            SetRegistryWSTR(appId, u"ServiceParameters", u"-Service");
        } catch (const COSException& e) {
            return HRESULT_FROM_WIN32(static_cast<DWORD>(e.GetCode()));
        }
        // A failure is shown by Install; the registration's result stays its own.
        Install();
    }
    // The classes the program serves; no type library: the schemas describe the
    // interfaces.
    for (const ServedClass& served : m_classes)
        if (HRESULT classHr = RegisterClassKeys(served); FAILED(classHr)) return classHr;
    return S_OK;
}

HRESULT CServiceModule::RegisterClassKeys(const ServedClass& served)
{
    return RegisterLocalServerClass({served.clsid, served.description, served.progId, served.versionIndependent},
                                    kAppId, ProgramPath());
}

void CServiceModule::RemoveClassKeys(const ServedClass& served)
{
    RemoveLocalServerClass({served.clsid, served.description, served.progId, served.versionIndependent});
}

HRESULT CServiceModule::UnregisterServer()
{
    for (const ServedClass& served : m_classes) RemoveClassKeys(served);
    return S_OK;
}

void CServiceModule::SetClassObjects(std::vector<ServedClass> classes)
{
    m_classes = std::move(classes);
}

HRESULT CServiceModule::RegisterClassObjects()
{
    if (!m_runtime) {
        // Every process of a user, the agent this service started for its
        // session as well, takes its room from that user's share: the user owns
        // the agent. Its launch record admits it to the agent's own calls only.
        m_runtime = std::make_unique<plat::remote::CRemotingRuntime>(nullptr, ServedLimits());
        m_runtime->MakeDefault();
    }
    for (const ServedClass& served : m_classes) {
        DWORD cookie = 0;
        const HRESULT hr = plat::CoRegisterClassObject(served.clsid, served.factory.Get(),
                                                       CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                                       REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
        if (FAILED(hr)) return hr;
        m_classCookies.push_back(cookie);
    }
    return S_OK;
}

void CServiceModule::RevokeClassObjects()
{
    for (DWORD cookie : m_classCookies) plat::CoRevokeClassObject(cookie);
    m_classCookies.clear();
    // Clients' pointers answer RPC_E_DISCONNECTED from here on.
    m_runtime.reset();
}

HRESULT CServiceModule::StartService()
{
    if (!IsInstalled()) {
        HRESULT hr = RegisterServer(true, true);
        if (FAILED(hr)) return hr;
    }
    ScHandle manager(plat::OpenSCManager({}, {}, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        MessageBox(u"Couldn't open service manager");
        return E_FAIL;
    }
    ScHandle service(plat::OpenService(manager.Get(), kServiceName, SERVICE_ALL_ACCESS));
    if (!service) {
        MessageBox(u"Couldn't open service");
        return E_FAIL;
    }
    if (plat::StartService(service.Get(), 0, nullptr) || plat::GetLastError() == ERROR_SERVICE_ALREADY_RUNNING)
        return S_OK;
    MessageBox(u"Couldn't start service");
    return E_FAIL;
}

void CServiceModule::ReadStartWait()
{
    m_startWait = kDefaultStartWait;
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kServiceKeyPath, KEY_READ) != ERROR_SUCCESS) return;
    DWORD type = 0;
    BYTE data[4] = {};
    DWORD size = sizeof data;
    if (plat::RegQueryValueEx(key, u"ServiceStartWait", &type, data, &size) != ERROR_SUCCESS) return;
    if (type != REG_DWORD || size != 4) return;
    m_startWait = static_cast<DWORD>(data[0]) | (static_cast<DWORD>(data[1]) << 8) |
                  (static_cast<DWORD>(data[2]) << 16) | (static_cast<DWORD>(data[3]) << 24);
}

int CServiceModule::Main(std::u16string_view commandLine)
{
    switch (ParseServiceSwitch(commandLine)) {
    case EServiceSwitch::UnregServer: {
        HRESULT hr = plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(hr)) return hr;
        plat::RegDeleteTree(HKEY_CLASSES_ROOT, kAppIdKey);
        plat::RegDeleteTree(HKEY_CLASSES_ROOT, kAppIdExeKey);
        Uninstall();
        UnregisterServer();
        plat::CoUninitialize();
        return 0;
    }
    case EServiceSwitch::RegServer:
    case EServiceSwitch::Service: {
        const HRESULT hr = RegisterServer(true, true);
        if (FAILED(hr)) {
            const bool win32 = HRESULT_FACILITY(hr) == FACILITY_WIN32;
            ReportStartFailure("could not register the service in", RefusedHiveFile(),
                               win32 ? static_cast<std::uint32_t>(HRESULT_CODE(hr)) : static_cast<std::uint32_t>(hr));
        }
        return hr;
    }
    case EServiceSwitch::Start: return StartService();
    case EServiceSwitch::None: break;
    }

    Init();
    plat::RegKey appId;
    if (LONG rc = appId.Open(HKEY_CLASSES_ROOT, kAppIdKey, KEY_READ)) {
        if (rc == ERROR_FILE_NOT_FOUND) {
            std::cerr << "kestrovaqx: not registered (" << rc << "); run it with -RegServer first" << std::endl;
        } else {
            ReportStartFailure("cannot read the service registration from", RefusedHiveFile(),
                               static_cast<std::uint32_t>(rc));
        }
        return rc;
    }
    DWORD type = 0;
    std::vector<BYTE> localService;
    m_bService = plat::RegQueryValueBytes(appId, u"LocalService", &type, &localService) == ERROR_SUCCESS;
    if (m_bService) ReadStartWait();
    CKestrovaQXStartup::SetStartWait(m_startWait);
    appId.Reset();

    // One instance at a time, whichever way it runs.
    plat::sync::UniqueHandle mutex(plat::sync::CreateMutex(kMutexName));
    if (!mutex) {
        const DWORD error = plat::GetLastError();
        if (error == ERROR_ALREADY_EXISTS) {
            std::cerr << "kestrovaqx: another instance is running" << std::endl;
            return 1;
        }
        ReportStartFailure("cannot create the mutex \"Kestrova Client\" in", plat::StatePath("run"), error);
        return static_cast<int>(error);
    }
    Start();
    return static_cast<int>(GetStatus().dwWin32ExitCode);
}

void CServiceModule::Start()
{
    if (m_bService) {
        static const std::u16string name(kServiceName);
        const SERVICE_TABLE_ENTRY table[] = {{name.c_str(), StaticServiceMain}, {nullptr, nullptr}};
        // The simulated machine never sleeps: a sleep the service asks for
        // reaches it (and the monitor) as the notices of a sleep that ended at once.
        plat::DeliverSleepNotices(true);
        const bool dispatched = plat::StartServiceCtrlDispatcher(table);
        plat::DeliverSleepNotices(false);
        if (!dispatched) {
            const DWORD error = plat::GetLastError();
            std::cerr << "kestrovaqx: the service control manager did not start this program (" << error
                      << "); running as a plain program" << std::endl;
            m_bService = false;
        }
    }
    if (!m_bService) {
        SetUpLogging();
        Run();
    }
}

void CServiceModule::SetUpLogging()
{
    CLoggerManager::InitInstance(ModuleKestrovaQX, true);
    // Every line another user's process can cause (the remoting layer's, and any
    // line logged while serving that user's call) shares one bound per uid, so
    // no user can roll what the service logged before out of its files.
    if (!plat::InstalledPeerLineLimiter())
        plat::SetPeerLineLimiter(std::make_shared<plat::PeerLineLimiter>(plat::Clock()));
    // The platform layer's refusals (another user's state folder, a refused hook
    // module) belong in the service's log, not on a console nobody reads.
    plat::SetPlatformLogSink(qxlog::LogPlatformLine);
    // And so do the refusals of the COM endpoint every local user may call.
    InstallRemotingLogSink();
    char16_t windows[1024] = {};
    std::int32_t code = 0;
    GetWindowsVersionString(windows, std::size(windows), &code);
    OSVERSIONINFOEX info;
    char numeric[64] = {};
    if (plat::GetVersionEx(&info))
        std::snprintf(numeric, sizeof numeric, "%d.%02d.%04d", static_cast<int>(info.dwMajorVersion),
                      static_cast<int>(info.dwMinorVersion), static_cast<int>(info.dwBuildNumber));
    LogGlobal(qxlog::Warn(), u"KestrovaQX.exe {0:%s} Logging Started [ {1:%s} {2:%s} ]", kVersion,
              std::u16string(windows), FromUtf8(numeric));
}

void CServiceModule::ServiceMain(DWORD, char16_t**)
{
    m_hServiceStatus = plat::RegisterServiceCtrlHandlerEx(kServiceName, StaticHandler, this);
    if (m_hServiceStatus == nullptr) {
        ReportError(u"RegisterCtrlHandler", false, 0);
        return;
    }
    plat::RegisterPowerSettingNotification(m_hServiceStatus, GUID_MONITOR_POWER_ON, DEVICE_NOTIFY_SERVICE_HANDLE);
    Log(qxlog::Debug(), u"CServiceModule::ServiceMain -> running as service with start pending at {0:%d} secs",
        static_cast<std::int32_t>(m_startWait / 1000));
    SetStatus(SERVICE_START_PENDING, 1, m_startWait);
    Run();
    SetStatus(SERVICE_STOPPED, 0, 0);
}

void CServiceModule::SetStatus(DWORD state, DWORD checkPoint, DWORD waitHint)
{
    if (state == SERVICE_STOPPED || state == SERVICE_RUNNING || state == SERVICE_PAUSED) {
        checkPoint = 0;
        waitHint = 0;
    } else if (checkPoint == 0 || waitHint == 0) {
        Log(qxlog::Warn(), u"Pending service statuses require a hint and checkpoint");
    }
    SERVICE_STATUS status;
    {
        std::lock_guard lock(m_statusLock);
        m_status.dwCurrentState = state;
        if (checkPoint != kKeepValue) m_status.dwCheckPoint = checkPoint;
        if (waitHint != kKeepValue) m_status.dwWaitHint = waitHint;
        m_status.dwWin32ExitCode = 0;
        m_status.dwServiceSpecificExitCode = 0;
        status = m_status;
    }
    if (!plat::SetServiceStatus(m_hServiceStatus, &status)) ReportError(u"SetServiceStatus", false, 0);
}

bool CServiceModule::CreateStopEvent()
{
    plat::sync::HANDLE event = plat::sync::CreateEvent(false, false, kStopEventName);
    if (event == nullptr) return false;
    if (plat::sync::HANDLE old = m_hStopEvent.exchange(event)) plat::sync::CloseHandle(old);
    return true;
}

void CServiceModule::Run()
{
    CTraceScope trace(u"CServiceModule::Run");
    if (!CreateStopEvent()) {
        ReportError(u"CreateEvent", false, plat::GetLastError());
        return;
    }
    Log(qxlog::Debug(), u"CServiceModule::Run -> created events");
    struct EventScope {
        CServiceModule& module;
        ~EventScope()
        {
            if (plat::sync::HANDLE event = module.m_hStopEvent.exchange(nullptr)) plat::sync::CloseHandle(event);
        }
    } eventScope{*this};

    HRESULT hr = plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        Log(Fatal(), u"Could not initialize COM, error = 0x{0:%x}", static_cast<std::uint32_t>(hr));
        return;
    }
    struct ComScope {
        ~ComScope() { plat::CoUninitialize(); }
    } comScope;
    Log(qxlog::Debug(), u"CServiceModule::Run -> initialized COM");

    hr = plat::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                    nullptr, EOAC_NONE, nullptr);
    if (FAILED(hr)) {
        Log(Fatal(), u"CoInitializeSecurity failed, error = 0x{0:%x}", static_cast<std::uint32_t>(hr));
        return;
    }
    // The settings go with the run: the process may run the service again.
    struct SecurityScope {
        ~SecurityScope() { plat::ComResetSecurity(); }
    } securityScope;
    Log(qxlog::Debug(), u"CServiceModule::Run -> initialized security");

    // What a failed start-up of an earlier run left registered.
    RevokeClassObjects();
    hr = RegisterClassObjects();
    if (FAILED(hr)) {
        Log(Fatal(), u"_Module.RegisterClassObjects failed, error = 0x{0:%x}", static_cast<std::uint32_t>(hr));
        RevokeClassObjects();
        return;
    }
    hr = plat::remote::CRemotingRuntime::Default() ? plat::CoResumeClassObjects() : S_OK;
    if (FAILED(hr)) Log(Fatal(), u"CoResumeClassObjects failed, error = 0x{0:%x}", static_cast<std::uint32_t>(hr));
    Log(qxlog::Debug(), u"CServiceModule::Run -> resumed class objects");

    // In plain-program mode Ctrl-C and SIGTERM stop the run; in service mode the
    // dispatcher turns them into a stop control.
    std::optional<plat::StopSignalWatcher> signals;
    if (!m_bService) {
        signals.emplace([this](int) {
            if (plat::sync::HANDLE event = m_hStopEvent.load()) plat::sync::SetEvent(event);
        });
    }

    if (m_bService) SetStatus(SERVICE_RUNNING, 0, 0);
    Log(qxlog::Info(), u"Kestrova Client service started");
    {
        // Set by the program before its threads began (main.cpp).
        const int nice = ::getpriority(PRIO_PROCESS, 0);
        const std::optional<int> group = plat::sec::SessionGroupNice();
        Log(qxlog::Info(), u"The service's threads run at nice {0:%d}; its session's group at {1:%s}.", nice,
            group ? plat::Utf8ToUtf16(std::to_string(*group)) : std::u16string(u"none (shared or ungrouped)"));
    }

    hr = m_notices.Startup();
    if (FAILED(hr)) {
        Log(Fatal(), u"CKestrovaQXStartup::Startup failed, error = 0x{0:%x}", static_cast<std::uint32_t>(hr));
        return;
    }
    plat::sync::WaitForSingleObject(m_hStopEvent.load(), plat::sync::INFINITE);
    m_notices.Shutdown();
    if (plat::remote::CRemotingRuntime::Default()) plat::CoSuspendClassObjects();
    RevokeClassObjects();
    // No user's call is served any more: what was left out of the log is said
    // before the service ends.
    if (const auto lines = plat::InstalledPeerLineLimiter()) lines->Flush();
}

DWORD CServiceModule::Handler(DWORD control, DWORD eventType, void* eventData)
{
    // A stop or shutdown that comes again while it is being acted on changes nothing.
    if ((control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) && control == m_lastControl)
        return ERROR_SUCCESS;
    switch (control) {
    case SERVICE_CONTROL_STOP:
        SetStatus(SERVICE_STOP_PENDING, 1, 5000);
        if (plat::sync::HANDLE event = m_hStopEvent.load()) plat::sync::SetEvent(event);
        m_lastControl = control;
        break;
    case SERVICE_CONTROL_INTERROGATE: {
        const SERVICE_STATUS status = GetStatus();
        if (!plat::SetServiceStatus(m_hServiceStatus, &status)) ReportError(u"SetServiceStatus", false, 0);
        break;
    }
    case SERVICE_CONTROL_SHUTDOWN:
        Log(qxlog::Info(), u"Got SERVICE_CONTROL_SHUTDOWN message.");
        m_notices.OnShutdown();
        if (plat::sync::HANDLE event = m_hStopEvent.load()) plat::sync::SetEvent(event);
        m_lastControl = control;
        break;
    case SERVICE_CONTROL_POWEREVENT: HandlePOWEREVENT(eventType, eventData); break;
    default:
        Log(qxlog::Warn(), u"Received invalid service control request: {0:%d}", static_cast<std::int32_t>(control));
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
    return ERROR_SUCCESS;
}

void CServiceModule::HandlePOWEREVENT(DWORD eventType, void* eventData)
{
    try {
        switch (eventType) {
        case PBT_APMQUERYSUSPEND: Log(qxlog::Info(), u"Received a query suspend message."); break;
        case PBT_APMSUSPEND:
            Log(qxlog::Info(), u"Received a suspend message.");
            m_notices.OnSleep();
            break;
        case PBT_APMRESUMECRITICAL:
        case PBT_APMRESUMESUSPEND:
        case PBT_APMRESUMEAUTOMATIC:
            Log(qxlog::Info(), u"Received a wake message");
            m_notices.OnWake();
            break;
        case PBT_POWERSETTINGCHANGE:
            if (eventData == nullptr)
                Log(qxlog::Error(), u"We were passed a NULL POWERBROADCAST_SETTING pointer.");
            else
                HandlePowerSetting(static_cast<const POWERBROADCAST_SETTING*>(eventData));
            break;
        default: break;
        }
        m_notices.ProcessPowerBroadcast(eventType, eventData);
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Unexpected error while processing a Windows POWEREVENT");
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr, u"Unexpected error while processing a Windows POWEREVENT");
    }
}

void CServiceModule::HandlePowerSetting(const POWERBROADCAST_SETTING* setting)
{
    if (setting->PowerSetting != GUID_MONITOR_POWER_ON) {
        std::u16string text;
        GUIDtoWString(setting->PowerSetting, text);
        Log(qxlog::Warn(), u"Received WM_POWERBROADCAST (via service handler) for {0:%s}", text);
        return;
    }
    // A setting without data is as unexpected as one with a value out of range.
    const std::uint32_t value = setting->DataLength > 0 ? setting->Data[0] : 0xFFFFFFFFu;
    if (value == ConsoleDisplayOff) {
        Log(qxlog::Info(), u"Received WM_POWERBROADCAST (via service handler) for MONITOR_OFF.");
        m_notices.OnDisplayStateChange(kDisplayOff);
    } else if (value == ConsoleDisplayOn) {
        Log(qxlog::Info(), u"Received WM_POWERBROADCAST (via service handler) for MONITOR_ON.");
        m_notices.OnDisplayStateChange(kDisplayOn);
    } else {
        Log(qxlog::Warn(),
            u"Received WM_POWERBROADCAST (via service handler) for GUID_MONITOR_POWER_ON with unexpected data of {0:%u}.",
            value);
    }
}

namespace {

// Makes a PredictiveControl per request over the process's usage policy and
// configuration, with the session map as its judge of callers: its setters are
// for the users who have a session.
class CPredictiveControlFactory final : public CUnknownImpl<IClassFactory> {
public:
    explicit CPredictiveControlFactory(std::shared_ptr<const ISessionDirectory> sessions) : m_sessions(std::move(sessions)) {}
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        try {
            CComPtr<CPredictiveControl> instance =
                MakeComObject<CPredictiveControl>(UsagePolicy::GetInstance(), CClientConfigMgr::GetInstance(), m_sessions);
            return instance->QueryInterface(iid, object);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_UNEXPECTED;
        }
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    std::shared_ptr<const ISessionDirectory> m_sessions;
};

} // namespace

std::vector<ServedClass> DefaultServedClasses()
{
    RegisterServiceInterfaces();
    RegisterPredictiveControlInterfaces();
    // The objects the service hands to the agents by reference.
    RegisterStateChangeInterfaces();
    RegisterKestrovaQXSessionInterface();
    std::vector<ServedClass> classes;
    classes.push_back({CLSID_KestrovaQXService, kKestrovaQXServiceProgId, u"KestrovaQX.KestrovaQXService",
                       u"KestrovaQXService Class",
                       CComPtr<IClassFactory>(MakeComObject<CKestrovaQXServiceFactory>(
                                                  MakeProcessServiceBackend(), CSessionProxy::GetInstance().GetSessionDirectory())
                                                  .Get())});
    classes.push_back({CLSID_PredictiveControl, kPredictiveControlProgId, u"KestrovaQX.PredictiveControl",
                       u"PredictiveControl Class",
                       CComPtr<IClassFactory>(
                           MakeComObject<CPredictiveControlFactory>(CSessionProxy::GetInstance().GetSessionDirectory()).Get())});
    return classes;
}

CServiceModule& GetServiceModule()
{
    // Never destroyed: the dispatcher's threads may still call it while statics go.
    static CServiceNotices* notices = new CServiceNotices;
    static CServiceModule* module = [] {
        auto* m = new CServiceModule(*notices);
        m->SetClassObjects(DefaultServedClasses());
        return m;
    }();
    return *module;
}

int KestrovaQXMain(int argc, char** argv)
{
    std::u16string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += u' ';
        commandLine += FromUtf8(argv[i]);
    }
    const int exitCode = GetServiceModule().Main(commandLine);
    if (CLoggerManager::IsInitialized()) CLoggerManager::GetInstance().StopWatching();
    return exitCode;
}
