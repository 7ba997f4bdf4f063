#pragma once
// The service program's module: its command line, its registration with the
// registry and the service control manager, the service's main entry and control
// handler, and the run that keeps the process alive until the stop event
// "StopKestrovaQX" is set.
//
// The module reaches the service's modules only through IServiceNotices (the
// start-up coordinator and the monitor), so tests give it a recording fake.
//
// Choices worth knowing:
// - Every instance that runs the service's work holds the single-instance mutex
//   "Kestrova Client", in service mode too, so a second instance never runs beside
//   the first (it exits at once with code 1).
// - The control handler ignores only a repeated stop or shutdown; an interrogate is
//   always answered.
// - Call security is recorded only (CoInitializeSecurity): each served method
//   checks its caller from CoGetCallContext. The served classes (the class-object
//   map, SetClassObjects) are the only ones another process can activate.
// - Logging is set up in plain-program mode too.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/QXLog.h"
#include "platform/base/PlatformLog.h"
#include "platform/base/WinError.h"
#include "platform/com/ClassTable.h"
#include "platform/scm/Scm.h"
#include "platform/sync/Sync.h"

// What the module tells the rest of the service.
class IServiceNotices {
public:
    virtual ~IServiceNotices() = default;
    virtual HRESULT Startup() = 0;
    virtual void Shutdown() = 0;
    virtual void OnShutdown() = 0;
    virtual void OnWake() = 0;
    virtual void OnSleep() = 0;
    // The monitor's share: every power event, and the display's state (1 off, 4 on).
    virtual void ProcessPowerBroadcast(DWORD eventType, void* eventData) = 0;
    virtual void OnDisplayStateChange(std::int32_t state) = 0;
};

namespace plat::remote {
class CRemotingRuntime;
}

// A class the program serves to other processes, with what its registration writes.
struct ServedClass {
    CLSID clsid;
    std::u16string progId;             // versioned ("....1")
    std::u16string versionIndependent; // its CurVer is progId
    std::u16string description;        // the coclass name and " Class"
    CComPtr<IClassFactory> factory;
};

// The switches of the command line.
enum class EServiceSwitch { None, UnregServer, RegServer, Service, Start };

// Finds the first '-' or '/' of the command line (the program's arguments joined
// by blanks) whose whole remaining text is a switch, compared without regard to
// case; None when there is no such switch.
EServiceSwitch ParseServiceSwitch(std::u16string_view commandLine);

class CServiceModule {
    QX_CLASS_LOGGER("KestrovaQX.ServiceModule")

public:
    static constexpr std::u16string_view kServiceName = u"KestrovaQX";
    static constexpr std::u16string_view kDisplayName = u"Quorlan Kestrova Client";
    static constexpr std::u16string_view kDescription = u"Enforces power management policies and monitors power states";
    static constexpr std::u16string_view kAppIdKey = u"AppID\\{344AD753-6BAF-4EE2-9FF5-CDE4A77913CA}";
    static constexpr std::u16string_view kAppId = u"{344AD753-6BAF-4EE2-9FF5-CDE4A77913CA}";
    static constexpr std::u16string_view kAppIdExeKey = u"AppID\\KestrovaQX.EXE";
    static constexpr std::u16string_view kStopEventName = u"StopKestrovaQX";
    static constexpr std::u16string_view kMutexName = u"Kestrova Client";
    static constexpr std::u16string_view kVersion = u"5.0.0.274";
    static constexpr DWORD kDefaultStartWait = 120000;
    static constexpr DWORD kAcceptedControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT;
    // SetStatus leaves a check point or wait hint of this value as it was.
    static constexpr DWORD kKeepValue = 12345;

    explicit CServiceModule(IServiceNotices& notices);
    ~CServiceModule();
    CServiceModule(const CServiceModule&) = delete;
    CServiceModule& operator=(const CServiceModule&) = delete;

    // Clears the service flag and the status handle and sets the status record up.
    void Init();

    // The whole program: the switch's action, or the service's run. The exit code.
    int Main(std::u16string_view commandLine);

    bool IsInstalled();
    bool Install();
    bool Uninstall();
    HRESULT RegisterServer(bool registerTypeLibrary, bool installService);
    HRESULT UnregisterServer();
    HRESULT StartService();

    // Through the dispatcher in service mode, else (or when the dispatcher fails) Run.
    void Start();
    void ServiceMain(DWORD argc, char16_t** argv);
    void Run();
    DWORD Handler(DWORD control, DWORD eventType, void* eventData);
    void HandlePOWEREVENT(DWORD eventType, void* eventData);
    void HandlePowerSetting(const POWERBROADCAST_SETTING* setting);
    void SetStatus(DWORD state, DWORD checkPoint, DWORD waitHint);
    DWORD ReportError(std::u16string_view operation, bool raise, DWORD errorCode);

    // The class-object map: the classes Run serves and RegisterServer registers.
    void SetClassObjects(std::vector<ServedClass> classes);
    const std::vector<ServedClass>& GetClassObjects() const { return m_classes; }

    // Logging set-up and the banner, once per process.
    static void SetUpLogging();

    SERVICE_STATUS GetStatus() const;
    bool IsService() const { return m_bService; }
    void SetServiceMode(bool service) { m_bService = service; }
    DWORD GetStartWait() const { return m_startWait; }
    // The stop event of the run (for tests that drive the handler without a run).
    bool CreateStopEvent();
    plat::sync::HANDLE GetStopEvent() const { return m_hStopEvent.load(); }

private:
    // Reads the start wait of the service key ("ServiceStartWait", REG_DWORD only).
    void ReadStartWait();
    void MessageBox(std::u16string_view text);
    // Registers every class of the map suspended; the first failure is returned
    // (the ones registered stay until RevokeClassObjects).
    HRESULT RegisterClassObjects();
    void RevokeClassObjects();
    HRESULT RegisterClassKeys(const ServedClass& served);
    void RemoveClassKeys(const ServedClass& served);

    IServiceNotices& m_notices;
    bool m_bService = false;
    DWORD m_startWait = kDefaultStartWait;
    mutable std::recursive_mutex m_statusLock;
    SERVICE_STATUS m_status;
    SERVICE_STATUS_HANDLE m_hServiceStatus = nullptr;
    DWORD m_lastControl = 0;
    std::atomic<plat::sync::HANDLE> m_hStopEvent{nullptr};
    std::vector<ServedClass> m_classes;
    // Serves the classes to other processes while a run lasts (and after a failed
    // start-up, until the process ends).
    std::unique_ptr<plat::remote::CRemotingRuntime> m_runtime;
    std::vector<DWORD> m_classCookies;
};

// The service's classes: KestrovaQXService over the process's managers, and
// PredictiveControl. Registers their interfaces with the remoting layer.
std::vector<ServedClass> DefaultServedClasses();

// The process's module, over the service's own notices.
CServiceModule& GetServiceModule();


// The program's entry: argv as main receives it.
int KestrovaQXMain(int argc, char** argv);
