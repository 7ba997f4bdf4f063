#include "kestrovaqx/config/ClientConfigMgr.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/ErrorReporting.h"
#include "common/Impersonation.h"
#include "common/LoggerManager.h"
#include "common/PropertyService.h"
#include "common/RegistryHelpers.h"
#include "common/Scheduler.h"
#include "common/StringHelpers.h"
#include "kestrovaqx/Store/ExceptionRecord.h"
#include "kestrovaqx/config/ClientConfigException.h"
#include "kestrovaqx/config/ConfigExceptionRecorder.h"
#include "kestrovaqx/config/ConfigRegistryValues.h"
#include "kestrovaqx/config/RegConfigProvider.h"
#include "kestrovaqx/config/XmlConfigProvider.h"
#include "kestrovaqx/config/XmlConfigWriter.h"
#include "platform/base/Text.h"

using namespace plat::sync;

namespace {

constexpr std::u16string_view kMonitorKind = u"Monitor";
constexpr std::u16string_view kTraceKind = u"Trace Log";
constexpr std::u16string_view kProfileKind = u"Brindle";
constexpr std::u16string_view kWakeUpKind = u"Wake Up Settings";
constexpr std::u16string_view kAppProtKind = u"Application Protection";
constexpr std::u16string_view kWolProxyKind = u"WOL Proxy";
constexpr std::u16string_view kAlwaysOnKind = u"Always On";
constexpr std::u16string_view kKeepAliveKind = u"Keep Alive";

// Names, attributes, values and security of the key itself.
constexpr DWORD kRegistryChangeFilter = 15;

std::u16string SourceText(std::int32_t source) { return source == 1 ? u"XML" : u"server"; }

bool FileExists(const std::u16string& path)
{
    struct stat st {};
    return ::lstat(ToUtf8(path).c_str(), &st) == 0 || errno != ENOENT;
}

} // namespace

// ---- construction --------------------------------------------------------------

CClientConfigMgr& CClientConfigMgr::GetInstance()
{
    static CClientConfigMgr instance;
    return instance;
}

CClientConfigMgr& CClientConfigMgr::InitInstance(const std::u16string& configDir)
{
    CClientConfigMgr& instance = GetInstance();
    instance.SetConfigDir(configDir);
    return instance;
}

CClientConfigMgr::CClientConfigMgr(Collaborators collaborators) : m_collaborators(std::move(collaborators))
{
    Collaborators& c = m_collaborators;
    if (c.serviceKeyPath.empty()) c.serviceKeyPath = std::u16string(configvalues::kServiceKey);
    if (c.recorder == nullptr) {
        static CEventStoreExceptionRecorder storeRecorder;
        c.recorder = &storeRecorder;
    }
    if (!c.loginUser) c.loginUser = [] { return CImpersonation::GetInstance().GetLoginUser(); };
    if (c.properties == nullptr) c.properties = &CPropertyService::GetInstance();
    if (!c.reloadLogSettings) c.reloadLogSettings = [] { CLoggerManager::GetInstance().ReloadLogSettings(); };
    if (!c.createGuid) c.createGuid = plat::CoCreateGuid;
    m_registryTask = std::make_unique<CCallMethodTask<CClientConfigMgr>>(&CClientConfigMgr::ReloadRegistryValues, this);
}

CClientConfigMgr::~CClientConfigMgr()
{
    try {
        EndWatcher(TakeWatcher());
        JoinRetiredWatchers();
    } catch (...) {
        // A destructor never throws; EndWatcher logs its own failures.
    }
}

const plat::IClock& CClientConfigMgr::Clock() const
{
    return m_collaborators.clock != nullptr ? *m_collaborators.clock : plat::Clock();
}

plat::RegKey CClientConfigMgr::OpenServiceKey(REGSAM access, bool create, LONG* error) const
{
    return configvalues::OpenServiceKey(m_collaborators.serviceKeyPath, access, create, error);
}

void CClientConfigMgr::SetConfigDir(const std::u16string& configDir)
{
    CTraceScope trace(u"CClientConfigMgr::InitInstance", u"sConfigDir", configDir);
    if (configDir.empty()) {
        Log(qxlog::Warn(), u"Empty string passed for sConfigDir argument to CClientConfigMgr::InitInstance");
        ThrowSanityFailure(QX_HERE, u"Empty string passed for sConfigDir argument to CClientConfigMgr::InitInstance");
    }
    // A relative folder would follow whatever the current directory happens to be.
    if (configDir.front() != u'/')
        ThrowSanityFailure(QX_HERE, u"The configuration folder {0:%s} is not an absolute path", configDir);
    CCriticalSectionLock lock(m_lock);
    m_configDir = configDir;
}

std::u16string CClientConfigMgr::GetConfigDir() const
{
    CCriticalSectionLock lock(m_lock);
    return m_configDir;
}

// ---- loading and sources ---------------------------------------------------------

void CClientConfigMgr::LoadAndNotify(CScheduler& scheduler)
{
    CTraceScope trace(u"CClientConfigMgr::LoadAndNotify");
    {
        CCriticalSectionLock lock(m_lock);
        m_scheduler = &scheduler;
    }
    Load();
}

void CClientConfigMgr::Load()
{
    CTraceScope trace(u"CClientConfigMgr::Load");
    {
        CCriticalSectionLock lock(m_lock);
        if (const plat::RegKey key = OpenServiceKey(KEY_QUERY_VALUE, false)) {
            std::u16string serverId;
            if (configvalues::ReadBoundedString(key, configvalues::kServerId, configvalues::kMaxServerIdChars, serverId))
                m_serverId = serverId;
        }
        if (!m_configDir.empty()) {
            if (CreateDirectoryRecursive(m_configDir, 0711) != 0) {
                const DWORD error = plat::Win32FromErrno(errno);
                std::u16string text = GetSystemErrorText(error);
                if (text.empty()) text = u"Error message unavailable";
                Log(qxlog::Error(), u"Could not create directory {0:%s}: (Error {1:%d}) {2:%s}", m_configDir, error, text);
            }
        }
    }
    // Without the lock: a source switch waits for the watcher.
    ReloadRegistryValues();

    CCriticalSectionLock lock(m_lock);
    if (m_scheduler == nullptr || m_registryTaskId != 0) return;
    try {
        m_registryTaskId = m_scheduler->AddRegistryChangeTask(m_registryTask.get(), kRegistryTaskName, HKEY_LOCAL_MACHINE,
                                                              m_collaborators.serviceKeyPath, false, kRegistryChangeFilter);
    } catch (...) {
        m_registryTaskId = 0; // the scheduler has logged why
    }
    if (m_registryTaskId == 0)
        Log(qxlog::Error(), u"Could not watch the registry key {0:%s} for changes", m_collaborators.serviceKeyPath);
}

void CClientConfigMgr::ReloadRegistryValues()
{
    CTraceScope trace(u"CClientConfigMgr::ReloadRegistryValues");
    {
        CCriticalSectionLock lock(m_lock);
        const plat::RegKey key = OpenServiceKey(KEY_QUERY_VALUE, false);
        const bool alwaysOn = key && GetRegistryBool(key, configvalues::kAlwaysOn, false);
        const std::int32_t keepAlive = key ? GetRegistryDWORD(key, configvalues::kKeepAliveInterval, 0) : 0;
        SetAndNotifySimple(alwaysOn, m_alwaysOn, m_alwaysOnListeners, &IAlwaysOnChangeListener::OnAlwaysOnSettingsChange,
                           kAlwaysOnKind);
        SetAndNotifySimple(keepAlive, m_keepAliveInterval, m_keepAliveListeners,
                           &IKeepAliveChangeListener::OnKeepAliveSettingsChange, kKeepAliveKind);
    }
    UpdateConfigSource();
    try {
        m_collaborators.reloadLogSettings();
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Could not reload the logging settings from the registry");
    }
}

std::int32_t CClientConfigMgr::GetConfigSource() const
{
    CCriticalSectionLock lock(m_lock);
    return m_source;
}

std::int32_t CClientConfigMgr::GetConfigSourceFromRegistry() const
{
    CTraceScope trace(u"CClientConfigMgr::GetConfigSourceFromRegistry");
    // Any value of four bytes counts, whatever its registry type.
    std::uint8_t data[4] = {};
    DWORD size = sizeof data;
    const plat::RegKey key = OpenServiceKey(KEY_QUERY_VALUE, false);
    if (!key || plat::RegQueryValueEx(key, configvalues::kConfigSource, nullptr, data, &size) != ERROR_SUCCESS ||
        size != sizeof data) {
        Log(qxlog::Error(), u"Could not load the configuration source from the registry.  Defaulting to server as a "
                            u"configuration source.");
        return SourceServer;
    }
    const auto source = static_cast<std::int32_t>(std::uint32_t(data[0]) | (std::uint32_t(data[1]) << 8) |
                                                  (std::uint32_t(data[2]) << 16) | (std::uint32_t(data[3]) << 24));
    if (source != SourceServer && source != SourceXml) {
        Log(qxlog::Error(), u"Unrecognized configuration source of {0:%i} in the registry.  Defaulting to server as a "
                            u"configuration source.",
            source);
        return SourceServer;
    }
    return source;
}

void CClientConfigMgr::UpdateConfigSource()
{
    CTraceScope trace(u"CClientConfigMgr::UpdateConfigSource");
    const std::int32_t source = GetConfigSourceFromRegistry();
    std::int32_t oldSource = SourceUnknown;
    std::uint64_t switchNumber = 0;
    std::unique_ptr<Watcher> watcher;
    {
        CCriticalSectionLock lock(m_lock);
        if (source == m_source) return;
        oldSource = m_source;
        if (oldSource != SourceUnknown)
            Log(qxlog::Info(), u"Changing configuration source from {0:%s} to {1:%s}", SourceText(oldSource),
                SourceText(source));
        m_source = source;
        switchNumber = ++m_switchCount;
        watcher = TakeWatcher();
    }
    // The watcher may be waiting for the lock to reload: it must be let go first.
    EndWatcher(std::move(watcher));

    CCriticalSectionLock lock(m_lock);
    // A later switch has the last word and loads for itself.
    if (switchNumber != m_switchCount) return;
    try {
        if (source == SourceServer) {
            if (oldSource != SourceUnknown)
                Log(qxlog::Info(), u"Configuration source changed to Server. Requesting configuration from server.");
            LoadServerConfig();
        } else {
            LoadConfigFromXml();
        }
    } catch (const CClientConfigException& e) {
        Log(qxlog::Error(), u"Unexpected error loading the client's configuration file: {0:%s}", e.GetErrorText());
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Unexpected error loading the client's configuration file");
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr, u"Unexpected error loading the client's configuration file");
    }
}

void CClientConfigMgr::LoadServerConfig()
{
    CTraceScope trace(u"CClientConfigMgr::LoadServerConfig");
    CCriticalSectionLock lock(m_lock);
    const std::u16string path = JoinPath(m_configDir, kServerConfigFile);
    if (m_configDir.empty() || !FileExists(path)) {
        Log(qxlog::Warn(), u"Cannot find server configuration file at {0:%s}.  Loading legacy values from the registry.",
            path);
        LoadLegacyConfigFromRegistry();
        return;
    }
    Log(qxlog::Info(), u"Loading client configuration from {0:%s}.", path);
    // A stored file that cannot be read must not leave the listeners without a
    // configuration: the legacy values (or the defaults) take its place.
    std::unique_ptr<CClientConfig> config;
    try {
        config = CXmlConfigProvider::ParseConfigFile(path);
    } catch (const CClientConfigException& e) {
        Log(qxlog::Error(), u"Could not read the server configuration file {0:%s}: {1:%s}", path, e.GetErrorText());
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Could not read the server configuration file {0:%s}", path);
    }
    if (!config) {
        LoadLegacyConfigFromRegistry();
        return;
    }
    SetConfig(OriginStored, config.get());
}

void CClientConfigMgr::LoadLegacyConfigFromRegistry()
{
    CTraceScope trace(u"CClientConfigMgr::LoadLegacyConfigFromRegistry");
    CCriticalSectionLock lock(m_lock);
    Log(qxlog::Info(), u"Loading client configuration from the registry.");
    std::unique_ptr<CClientConfig> config;
    try {
        if (const plat::RegKey key = OpenServiceKey(KEY_QUERY_VALUE, false)) config = CRegConfigProvider(key).CreateConfig();
    } catch (const CClientConfigException& e) {
        Log(qxlog::Error(), u"Could not read the legacy configuration from the registry: {0:%s}", e.GetErrorText());
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Could not read the legacy configuration from the registry");
    }
    if (config)
        SetConfig(OriginStored, config.get());
    else
        ClearConfig();
}

std::unique_ptr<CClientConfig> CClientConfigMgr::CreateXmlConfig() const
{
    CXmlConfigProvider provider;
    provider.SetFolder(m_configDir);
    auto config = provider.CreateConfig();
    if (config && config->Profile) config->Profile->GenerateSchemeGUIDs();
    return config;
}

void CClientConfigMgr::LoadConfigFromXml()
{
    CTraceScope trace(u"CClientConfigMgr::LoadConfigFromXml");
    CCriticalSectionLock lock(m_lock);
    Log(qxlog::Info(), u"Loading client configuration from XML.");
    // The folder is watched before it is read, so a change made while it is read
    // is not lost.
    auto watcher = PrepareWatcher();
    try {
        const auto config = CreateXmlConfig();
        if (config)
            SetConfig(OriginLocalFiles, config.get());
        else
            ClearConfig();
    } catch (const CClientConfigException& e) {
        Log(qxlog::Error(),
            u"Could not find/load XML configuration in data directory {0:%s}; loading config from registry. Error={1:%s}",
            m_configDir, e.GetErrorText());
        ClearConfig();
    } catch (...) {
        Log(qxlog::Error(), u"Could not find/load XML configuration in data directory {0:%s}; loading configuration from "
                            u"registry",
            m_configDir);
        ClearConfig();
    }
    StartWatcher(std::move(watcher));
}

void CClientConfigMgr::ReloadConfigFromXml()
{
    CTraceScope trace(u"CClientConfigMgr::ReloadConfigFromXml");
    CCriticalSectionLock lock(m_lock);
    if (m_configDir.empty()) {
        Log(qxlog::Error(), u"Empty value for m_sConfigDir during call to ReloadConfigFromXml");
        return;
    }
    if (m_source != SourceXml) {
        Log(qxlog::Warn(),
            u"Received configuration directory changed notification while changning the configuration source.");
        return;
    }
    const auto config = CreateXmlConfig();
    if (config)
        SetConfig(OriginLocalFiles, config.get());
    else
        ClearConfig();
}

// ---- the folder watcher ------------------------------------------------------------

std::unique_ptr<CClientConfigMgr::Watcher> CClientConfigMgr::PrepareWatcher()
{
    CCriticalSectionLock lock(m_lock);
    if (m_stopped || m_source != SourceXml || m_watcher) return nullptr;
    if (m_configDir.empty()) {
        Log(qxlog::Error(), u"Empty string value for m_sConfigDir");
        return nullptr;
    }
    auto watcher = std::make_unique<Watcher>();
    watcher->folder = m_configDir;
    watcher->endEvent.reset(CreateEvent(false, false));
    if (!watcher->endEvent) {
        Log(qxlog::Error(), u"Could not start thread to watch configuration directory");
        return nullptr;
    }
    constexpr DWORD kFilters[] = {FILE_NOTIFY_CHANGE_LAST_WRITE, FILE_NOTIFY_CHANGE_FILE_NAME,
                                  FILE_NOTIFY_CHANGE_DIR_NAME};
    for (int i = 0; i < 3; ++i) {
        watcher->notifications[i].reset(FindFirstChangeNotification(m_configDir, false, kFilters[i]));
        if (!watcher->notifications[i]) {
            const DWORD error = plat::GetLastError();
            Log(qxlog::Error(), u"Could not create file system watcher {0:%d}. Error = {1:%S} (0x{2:%x})", i + 2,
                ToUtf8(GetSystemErrorText(error)), error);
        }
    }
    watcher->timer.reset(CreateWaitableTimer(false, Clock()));
    if (!watcher->timer) Log(qxlog::Error(), u"Could not create waitable timer. Error = 0x{0:%x}", plat::GetLastError());
    return watcher;
}

void CClientConfigMgr::StartWatcher(std::unique_ptr<Watcher> watcher)
{
    CCriticalSectionLock lock(m_lock);
    // Checked again: the load's listeners may have changed the picture.
    if (!watcher || m_stopped || m_source != SourceXml || m_watcher) return;
    try {
        Watcher* running = watcher.get();
        watcher->thread = std::thread([this, running] { WatchConfigDir(*running); });
    } catch (const std::system_error&) {
        Log(qxlog::Error(), u"Could not start thread to watch configuration directory");
        return;
    }
    m_watcher = std::move(watcher);
}

std::unique_ptr<CClientConfigMgr::Watcher> CClientConfigMgr::TakeWatcher()
{
    CCriticalSectionLock lock(m_lock);
    return std::move(m_watcher);
}

void CClientConfigMgr::EndWatcher(std::unique_ptr<Watcher> watcher)
{
    if (!watcher) return;
    if (!SetEvent(watcher->endEvent.get()))
        Log(qxlog::Error(), u"Could not signal the configuration folder watcher to end (Error {0:%d})", plat::GetLastError());
    if (!watcher->thread.joinable()) return;
    if (watcher->thread.get_id() == std::this_thread::get_id()) {
        // Called from a listener on the watcher's own thread: it ends once the
        // reload returns and is joined later (OnServiceStop or the destructor).
        Log(qxlog::Warn(), u"The configuration folder watcher was asked to end from its own thread");
        CCriticalSectionLock lock(m_lock);
        m_retiredWatchers.push_back(std::move(watcher));
        return;
    }
    watcher->thread.join();
}

void CClientConfigMgr::JoinRetiredWatchers()
{
    std::vector<std::unique_ptr<Watcher>> retired;
    {
        CCriticalSectionLock lock(m_lock);
        retired.swap(m_retiredWatchers);
    }
    for (auto& watcher : retired) {
        if (watcher->thread.joinable() && watcher->thread.get_id() != std::this_thread::get_id()) watcher->thread.join();
        else if (watcher->thread.joinable()) {
            CCriticalSectionLock lock(m_lock);
            m_retiredWatchers.push_back(std::move(watcher));
        }
    }
}

void CClientConfigMgr::WatchConfigDir(Watcher& watcher)
{
    try {
        WatchLoop(watcher);
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"The configuration folder watcher failed");
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr, u"The configuration folder watcher failed");
    }
}

void CClientConfigMgr::WatchLoop(Watcher& watcher)
{
    CTraceScope trace(u"CClientConfigMgr::WatchConfigDir");
    const std::u16string& folder = watcher.folder;
    // Index 0 is the end event (switch and stop alike), 1 to 3 the notifications
    // (logged as 2 to 4), 4 the timer. A handle that could not be made, or that
    // breaks the wait, takes no part.
    HANDLE slots[5] = {watcher.endEvent.get(), watcher.notifications[0].get(), watcher.notifications[1].get(),
                       watcher.notifications[2].get(), watcher.timer.get()};
    // The wait takes the first signalled handle of its list, so the timer comes
    // before the notifications: changes that never pause would otherwise always
    // be taken first and hold the reload back for as long as they go on.
    constexpr int kWaitOrder[5] = {0, 4, 1, 2, 3};
    const std::int64_t debounceTicks =
        static_cast<std::int64_t>(m_collaborators.debounce.count()) * static_cast<std::int64_t>(plat::kTicksPerMillisecond);
    bool timerArmed = false;
    for (;;) {
        HANDLE waitList[5];
        int slotOf[5];
        DWORD count = 0;
        for (int i : kWaitOrder) {
            if (slots[i] == nullptr) continue;
            waitList[count] = slots[i];
            slotOf[count++] = i;
        }
        DWORD result = WAIT_TIMEOUT;
        if (m_collaborators.watcherIdle) {
            result = WaitForMultipleObjects(count, waitList, 0, Clock());
            if (result == WAIT_TIMEOUT) m_collaborators.watcherIdle();
        }
        if (result == WAIT_TIMEOUT) result = WaitForMultipleObjects(count, waitList, INFINITE, Clock());
        if (result == WAIT_FAILED) {
            const DWORD error = plat::GetLastError();
            Log(qxlog::Error(), u"Error waiting for file change notification (Message: {0:%s})", GetSystemErrorText(error));
            for (int i = 0; i < 5; ++i) {
                if (slots[i] == nullptr || WaitError(slots[i]) == 0) continue;
                if (i == 0) {
                    // Nothing could end the watcher any more: it ends now.
                    Log(qxlog::Error(), u"The configuration folder watcher lost its end event and stops");
                    return;
                }
                slots[i] = nullptr;
            }
            continue;
        }
        const int slot = slotOf[result - WAIT_OBJECT_0];
        if (slot == 0) break;
        if (slot == 4) {
            timerArmed = false;
            ReloadAfterChange();
            continue;
        }
        Log(qxlog::Debug(), u"Got a directory change notification for {0:%s} ({1:%d})", folder, slot + 1);
        if (!FindNextChangeNotification(slots[slot]))
            Log(qxlog::Error(), u"Error returned from FindNextChangeNotification: {0:%s}",
                GetSystemErrorText(plat::GetLastError()));
        if (slots[4] == nullptr) {
            // Without a timer every change reloads at once.
            ReloadAfterChange();
        } else if (!timerArmed) {
            // Changes during the second do not move the timer: a burst makes one
            // reload, one second after its first change.
            if (SetWaitableTimer(slots[4], -debounceTicks, 0)) {
                timerArmed = true;
            } else {
                const DWORD error = plat::GetLastError();
                Log(qxlog::Error(), u"Error returned from SetWaitableTimer: {0:%s} (0x{1:%x})", GetSystemErrorText(error),
                    error);
            }
        }
    }
    Log(qxlog::Debug(), u"Stopped watching the configuration folder {0:%s}", folder);
}

void CClientConfigMgr::ReloadAfterChange()
{
    // A file that does not read keeps the settings in force.
    try {
        ReloadConfigFromXml();
    } catch (const CClientConfigException& e) {
        Log(qxlog::Warn(), u"Reloading client configuration after a file change notification failed. Message: {0:%s}",
            e.GetErrorText());
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e);
        Log(qxlog::Warn(), u"Reloading client configuration after a file change notification failed unexpectedly.");
    } catch (...) {
        Log(qxlog::Warn(), u"Reloading client configuration after a file change notification failed unexpectedly.");
    }
}

void CClientConfigMgr::OnServiceStop()
{
    CTraceScope trace(u"CClientConfigMgr::OnServiceStop");
    std::unique_ptr<Watcher> watcher;
    {
        CCriticalSectionLock lock(m_lock);
        m_stopped = true;
        watcher = TakeWatcher();
    }
    EndWatcher(std::move(watcher));
    JoinRetiredWatchers();
}

// ---- setters, saving, notification ---------------------------------------------------

template <class Settings, class Listener>
void CClientConfigMgr::SaveAndNotify(std::int32_t origin, const Settings& settings, Settings& current,
                                     std::vector<Listener*>& listeners, void (Listener::*operation)(const Settings&),
                                     std::u16string_view kindName)
{
    CCriticalSectionLock lock(m_lock);
    if (origin == OriginServer && m_source == SourceXml) {
        Log(qxlog::Warn(), u"Ignoring configuration change from the server since we are receiving configurations via XML.");
        return;
    }
    current = settings;
    if (origin == OriginServer) {
        try {
            SaveServerConfig();
        } catch (const CClientConfigException& e) {
            Log(qxlog::Error(), u"Could not save {0:%s} settings to the XML file. {1:%s}", kindName, e.GetErrorText());
            RecordSaveFailure(kindName);
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"Could not save {0:%s} settings to the XML file.", kindName);
            RecordSaveFailure(kindName);
        }
    }
    // A listener that calls a setter again must not change what the others see.
    const Settings notified = current;
    NotifyListeners<Listener, const Settings&>(listeners, operation, notified, kindName);
}

void CClientConfigMgr::RecordSaveFailure(std::u16string_view kindName)
{
    try {
        const std::u16string text =
            CStringFormatter::Shared().FormatNoThrow(u"Could not save {0:%s} settings to the XML file.", kindName);
        CExceptionRecord record = MakeConfigSaveErrorException(m_collaborators.loginUser(), text);
        m_collaborators.recorder->SaveException(record);
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Could not record the failed save of the {0:%s} settings", kindName);
    }
}

template <class Listener, class Value>
void CClientConfigMgr::NotifyListeners(const std::vector<Listener*>& listeners, void (Listener::*operation)(Value),
                                       Value value, std::u16string_view kindName)
{
    CCriticalSectionLock lock(m_lock);
    // Listeners added during the round (by a listener) hear of the next change only.
    const std::size_t count = listeners.size();
    for (std::size_t i = 0; i < count; ++i) {
        try {
            (listeners[i]->*operation)(value);
        } catch (const CClientConfigException& e) {
            Log(qxlog::Error(), u"A {0:%s} listener failed: {1:%s}", kindName, e.GetErrorText());
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"A {0:%s} listener failed", kindName);
        } catch (...) {
            LogCaughtException(QX_HERE, nullptr, u"A {0:%s} listener failed", kindName);
        }
    }
}

template <class Value, class Listener>
void CClientConfigMgr::SetAndNotifySimple(Value value, Value& stored, const std::vector<Listener*>& listeners,
                                          void (Listener::*operation)(Value), std::u16string_view kindName)
{
    CCriticalSectionLock lock(m_lock);
    if (value == stored) return;
    stored = value;
    NotifyListeners<Listener, Value>(listeners, operation, value, kindName);
}

template <class Listener>
void CClientConfigMgr::AddListener(std::vector<Listener*>& listeners, Listener* listener)
{
    CTraceScope trace(u"CClientConfigMgr::AddListener");
    if (listener == nullptr) ThrowSanityFailure(QX_HERE, u"Trying to add a NULL listener");
    CCriticalSectionLock lock(m_lock);
    listeners.push_back(listener);
}

void CClientConfigMgr::SetMonitorSettings(std::int32_t origin, const CMonitorSettings& settings)
{
    CTraceScope trace(u"CClientConfigMgr::SetMonitorSettings");
    SaveAndNotify(origin, settings, m_monitor, m_monitorListeners, &IMonitorSettingsChangeListener::OnMonitorSettingsChange,
                  kMonitorKind);
}

void CClientConfigMgr::SetProfileSettings(std::int32_t origin, const CProfileSettings& settings)
{
    CTraceScope trace(u"CClientConfigMgr::SetProfileSettings");
    SaveAndNotify(origin, settings, m_profile, m_profileListeners, &IProfileSettingsChangeListener::OnProfileSettingsChange,
                  kProfileKind);
}

void CClientConfigMgr::SetTraceLogSetttings(std::int32_t origin, const CTraceLogSettings& settings)
{
    CTraceScope trace(u"CClientConfigMgr::SetTraceLogSetttings");
    SaveAndNotify(origin, settings, m_trace, m_traceListeners, &ITraceSettingsChangeListener::OnTraceSettingsChange,
                  kTraceKind);
}

void CClientConfigMgr::SetWakeUpSettings(std::int32_t origin, const CWakeUpSettings& settings)
{
    CTraceScope trace(u"CClientConfigMgr::SetWakeUpSettings");
    SaveAndNotify(origin, settings, m_wakeUp, m_wakeUpListeners, &IWakeUpSettingsChangeListener::OnWakeUpSettingsChange,
                  kWakeUpKind);
}

void CClientConfigMgr::SetAppProtSettings(std::int32_t origin, const CAppProtSettings& settings)
{
    CTraceScope trace(u"CClientConfigMgr::SetAppProtSettings");
    SaveAndNotify(origin, settings, m_appProt, m_appProtListeners, &IAppProtSettingsChangeListener::OnAppProtSettingsChange,
                  kAppProtKind);
}

void CClientConfigMgr::SetConfig(std::int32_t origin, const CClientConfig* config)
{
    CTraceScope trace(u"CClientConfigMgr::SetConfig");
    CCriticalSectionLock lock(m_lock);
    // Scripts first, so a protected application's listener finds them.
    if (config != nullptr && origin == OriginLocalFiles) SaveScripts(*config);
    if (config != nullptr && config->Monitoring)
        SetMonitorSettings(origin, *config->Monitoring);
    else
        SetMonitorSettings(origin, CMonitorSettings());
    if (config != nullptr && config->Profile)
        SetProfileSettings(origin, *config->Profile);
    else
        SetProfileSettings(origin, CProfileSettings(-1));
    if (config != nullptr && config->TraceLog)
        SetTraceLogSetttings(origin, *config->TraceLog);
    else
        SetTraceLogSetttings(origin, CTraceLogSettings());
    if (config != nullptr && config->AppProtection)
        SetAppProtSettings(origin, *config->AppProtection);
    else
        SetAppProtSettings(origin, CAppProtSettings());
    if (config != nullptr && config->WakeUp)
        SetWakeUpSettings(origin, *config->WakeUp);
    else
        SetWakeUpSettings(origin, CWakeUpSettings());
}

void CClientConfigMgr::SaveScripts(const CClientConfig& config)
{
    for (const auto& [name, text] : config.Scripts) {
        try {
            SaveScript(name, text);
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"Could not save the script {0:%s} of the local configuration", name);
        }
    }
}

void CClientConfigMgr::ClearConfig()
{
    CTraceScope trace(u"CClientConfigMgr::ClearConfig");
    SetConfig(OriginReset, nullptr);
}

void CClientConfigMgr::SaveServerConfig()
{
    CTraceScope trace(u"CClientConfigMgr::SaveServerConfig");
    CCriticalSectionLock lock(m_lock);
    if (m_configDir.empty()) throw CClientConfigException(u"The configuration folder is not set");
    CClientConfig config;
    config.AppProtection = m_appProt;
    config.Profile = m_profile;
    config.TraceLog = m_trace;
    config.Monitoring = m_monitor;
    config.WakeUp = m_wakeUp;
    CXmlConfigWriter().WriteConfigFile(config, JoinPath(m_configDir, kServerConfigFile));
}

// ---- getters ----------------------------------------------------------------------

void CClientConfigMgr::GetMonitorSettings(CMonitorSettings& out) const
{
    CCriticalSectionLock lock(m_lock);
    out = m_monitor;
}

void CClientConfigMgr::GetTraceLogSettings(CTraceLogSettings& out) const
{
    CCriticalSectionLock lock(m_lock);
    out = m_trace;
}

void CClientConfigMgr::GetProfileSettings(CProfileSettings& out) const
{
    CCriticalSectionLock lock(m_lock);
    out = m_profile;
}

void CClientConfigMgr::GetAppProtSettings(CAppProtSettings& out) const
{
    CCriticalSectionLock lock(m_lock);
    out = m_appProt;
}

bool CClientConfigMgr::IsMonitorEnabled() const
{
    CCriticalSectionLock lock(m_lock);
    return m_monitor.IsEnabled();
}

bool CClientConfigMgr::IsProfileEnabled() const
{
    CCriticalSectionLock lock(m_lock);
    return m_profile.IsEnabled();
}

bool CClientConfigMgr::IsAppProtEnabled() const
{
    CCriticalSectionLock lock(m_lock);
    return m_appProt.IsEnabled();
}

// ---- listeners ---------------------------------------------------------------------

void CClientConfigMgr::AddAppProtSettingsChangeListener(IAppProtSettingsChangeListener* listener)
{
    AddListener(m_appProtListeners, listener);
}

void CClientConfigMgr::AddMonitorSettingsChangeListener(IMonitorSettingsChangeListener* listener)
{
    AddListener(m_monitorListeners, listener);
}

void CClientConfigMgr::AddProfileSettingsChangeListener(IProfileSettingsChangeListener* listener)
{
    AddListener(m_profileListeners, listener);
}

void CClientConfigMgr::AddTraceSettingsChangeListener(ITraceSettingsChangeListener* listener)
{
    AddListener(m_traceListeners, listener);
}

void CClientConfigMgr::AddWakeUpSettingsChangeListener(IWakeUpSettingsChangeListener* listener)
{
    AddListener(m_wakeUpListeners, listener);
}

void CClientConfigMgr::AddWOWChangeListener(IWOWChangeListener* listener) { AddListener(m_wolProxyListeners, listener); }

void CClientConfigMgr::AddAlwaysOnChangeListener(IAlwaysOnChangeListener* listener)
{
    AddListener(m_alwaysOnListeners, listener);
}

void CClientConfigMgr::AddKeepAliveChangeListener(IKeepAliveChangeListener* listener)
{
    AddListener(m_keepAliveListeners, listener);
}

void CClientConfigMgr::SetWOLProxy(bool isProxy)
{
    CTraceScope trace(u"CClientConfigMgr::SetWOLProxy");
    CCriticalSectionLock lock(m_lock);
    try {
        SetAndNotifySimple(isProxy, m_wolProxy, m_wolProxyListeners, &IWOWChangeListener::OnWOWSettingsChange,
                           kWolProxyKind);
        Log(qxlog::Info(), m_wolProxy ? u"Client was notified that it IS a WOW proxy."
                                      : u"Client was notified that it IS NOT a WOW proxy.");
    } catch (...) {
        Log(qxlog::Error(), u"Unexepected exception in CClientConfigMgr::SetWOLProxy.");
    }
}

void CClientConfigMgr::NotifyKeepAliveListeners()
{
    CTraceScope trace(u"CClientConfigMgr::NotifyKeepAliveListeners");
    std::vector<IKeepAliveChangeListener*> listeners;
    std::int32_t interval = 0;
    {
        // Copied under the lock; the calls run without it.
        CCriticalSectionLock lock(m_lock);
        listeners = m_keepAliveListeners;
        interval = m_keepAliveInterval;
    }
    for (IKeepAliveChangeListener* listener : listeners) {
        try {
            listener->OnKeepAliveSettingsChange(interval);
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"A {0:%s} listener failed", kKeepAliveKind);
        } catch (...) {
            LogCaughtException(QX_HERE, nullptr, u"A {0:%s} listener failed", kKeepAliveKind);
        }
    }
}
