#pragma once
// The owner of the service's client configuration. It keeps the current
// monitoring, trace-log, power-profile, application-protection and wake-up
// settings; takes them from the server (remembered in "ServerConfig.xml" of the
// configuration folder, or the legacy registry values when that file is missing)
// or from the local "config*.xml" files, as the registry value ConfigSource says;
// watches the folder while local files are the source; stores every server change
// in "ServerConfig.xml"; and tells its listeners (ConfigListeners.h) of every
// change. It also serves the single values of the service key, the server and
// client ids and the scripts folder.
//
// Threads and locks. One re-entrant lock guards the state; listeners run on the
// thread of the change with it held. The folder watcher is a thread of its own
// that takes the lock for a reload, so whoever ends the watcher (a source switch,
// OnServiceStop) lets go of the lock first, signals the watcher's end event and
// waits for it, and only then takes the lock again. The watcher checks the source
// again once it holds the lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/CriticalSectionLock.h"
#include "common/QWTask.h"
#include "common/QXLog.h"
#include "kestrovaqx/config/AppProtSettings.h"
#include "kestrovaqx/config/ClientConfig.h"
#include "kestrovaqx/config/ConfigListeners.h"
#include "kestrovaqx/config/MonitorSettings.h"
#include "kestrovaqx/config/ProfileSettings.h"
#include "kestrovaqx/config/TraceLogSettings.h"
#include "kestrovaqx/config/WakeUpSettings.h"
#include "platform/base/Clock.h"
#include "platform/com/Guid.h"
#include "platform/registry/Registry.h"
#include "platform/sync/Sync.h"

class CPropertyService;
class CScheduler;
class IConfigExceptionRecorder;

// What the manager works with. Every empty member means the process's own
// (the event store, the console user, the property service, the logging
// manager, cryptographic random GUIDs, the process clock).
struct ClientConfigMgrCollaborators {
    // The service key below HKEY_LOCAL_MACHINE.
    std::u16string serviceKeyPath;
    IConfigExceptionRecorder* recorder = nullptr;
    std::function<std::u16string()> loginUser;
    CPropertyService* properties = nullptr;
    std::function<void()> reloadLogSettings;
    // S_OK with a new GUID, or the failure's HRESULT.
    std::function<HRESULT(GUID*)> createGuid;
    const plat::IClock* clock = nullptr;
    // How long after the first change of a burst the watcher reloads; later
    // changes of the burst do not move the reload.
    std::chrono::milliseconds debounce{1000};
    // Tests: run on the folder watcher's thread each time it has nothing left to
    // do and is about to sleep until its next handle.
    std::function<void()> watcherIdle;
};

class CClientConfigMgr {
    QX_CLASS_LOGGER("KestrovaQX.ClientConfigMgr")

public:
    // Where the configuration comes from.
    enum ConfigSource : std::int32_t { SourceUnknown = -1, SourceServer = 0, SourceXml = 1 };
    // Where a change comes from: the first argument of every setter.
    enum Origin : std::int32_t { OriginReset = -1, OriginStored = 0, OriginLocalFiles = 1, OriginServer = 2 };

    static constexpr const char16_t* kServerConfigFile = u"ServerConfig.xml";
    static constexpr const char16_t* kRegistryTaskName = u"SleepTimerRegistryChangeTask";

    using Collaborators = ClientConfigMgrCollaborators;

    // The process's manager, wired to the process's collaborators.
    static CClientConfigMgr& GetInstance();
    // Gives the process's manager its configuration folder (see SetConfigDir).
    static CClientConfigMgr& InitInstance(const std::u16string& configDir);

    explicit CClientConfigMgr(Collaborators collaborators = {});
    // Ends the watcher (waiting for it) if OnServiceStop has not.
    ~CClientConfigMgr();
    CClientConfigMgr(const CClientConfigMgr&) = delete;
    CClientConfigMgr& operator=(const CClientConfigMgr&) = delete;

    // The configuration folder: an absolute path. An empty or relative one raises
    // a sanity failure and leaves the folder as it was.
    void SetConfigDir(const std::u16string& configDir);
    std::u16string GetConfigDir() const;

    // ---- sources, loading, saving ----------------------------------------------
    // Keeps the scheduler (it must outlive the manager's registration, or be
    // stopped first), then Load.
    void LoadAndNotify(CScheduler& scheduler);
    // Reads the server id, creates the folder (owner-only), ReloadRegistryValues,
    // and registers "SleepTimerRegistryChangeTask" on the service key.
    void Load();
    // Always-on and keep-alive values (notifying on change), the configuration
    // source, the logging values. Must not be called with the lock held.
    void ReloadRegistryValues();
    // Follows ConfigSource: on a change ends the watcher, then loads from the new
    // source (starting a new watcher for local files).
    void UpdateConfigSource();
    std::int32_t GetConfigSource() const;
    // ConfigSource of the service key: 0 or 1; anything else (logged) means 0.
    std::int32_t GetConfigSourceFromRegistry() const;

    // The stored server configuration; a file that cannot be read (or leaves the
    // folder through a link) is logged and the legacy registry values are loaded.
    void LoadServerConfig();
    // The legacy registry values; without them (or when they cannot be read) every
    // setting goes back to its default.
    void LoadLegacyConfigFromRegistry();
    // The local files, then the watcher; files that fail reset every setting.
    void LoadConfigFromXml();
    // The watcher's reload. Raises when the files cannot be read; the settings in
    // force then stay.
    void ReloadConfigFromXml();

    void SetMonitorSettings(std::int32_t origin, const CMonitorSettings& settings);
    void SetProfileSettings(std::int32_t origin, const CProfileSettings& settings);
    void SetTraceLogSetttings(std::int32_t origin, const CTraceLogSettings& settings);
    void SetWakeUpSettings(std::int32_t origin, const CWakeUpSettings& settings);
    void SetAppProtSettings(std::int32_t origin, const CAppProtSettings& settings);
    // Each kind in the order monitoring, profile, trace, protection, wake-up: the
    // snapshot's part, or that kind's default when it has none (null: none at
    // all). From local files the snapshot's scripts are saved first.
    void SetConfig(std::int32_t origin, const CClientConfig* config);
    // Every kind back to its default (origin -1), in SetConfig's order.
    void ClearConfig();
    // Writes the five current settings to "ServerConfig.xml" at once; raises.
    void SaveServerConfig();

    void GetMonitorSettings(CMonitorSettings& out) const;
    void GetTraceLogSettings(CTraceLogSettings& out) const;
    void GetProfileSettings(CProfileSettings& out) const;
    void GetAppProtSettings(CAppProtSettings& out) const;
    bool IsMonitorEnabled() const;
    bool IsProfileEnabled() const;
    bool IsAppProtEnabled() const;

    // Ends the watcher and waits for it (without the lock); from then on no
    // watcher starts again.
    void OnServiceStop();

    // ---- listeners ---------------------------------------------------------------
    // A null listener raises a sanity failure and adds nothing.
    void AddAppProtSettingsChangeListener(IAppProtSettingsChangeListener* listener);
    void AddMonitorSettingsChangeListener(IMonitorSettingsChangeListener* listener);
    void AddProfileSettingsChangeListener(IProfileSettingsChangeListener* listener);
    void AddTraceSettingsChangeListener(ITraceSettingsChangeListener* listener);
    void AddWakeUpSettingsChangeListener(IWakeUpSettingsChangeListener* listener);
    void AddWOWChangeListener(IWOWChangeListener* listener);
    void AddAlwaysOnChangeListener(IAlwaysOnChangeListener* listener);
    void AddKeepAliveChangeListener(IKeepAliveChangeListener* listener);

    // The server's word on whether this client is its subnet's wake-on-LAN proxy:
    // listeners hear of a change only; the log line comes on every call.
    void SetWOLProxy(bool isProxy);
    // Every keep-alive listener with the current interval, changed or not (the end
    // of the service's start-up).
    void NotifyKeepAliveListeners();

    // ---- values of the service key, ids, scripts -------------------------------
    bool GetAdaptiveEnabled() const;
    bool GetTurnOnDisplayOnWake() const;
    float GetAdaptiveThreshold() const;
    // Writes the threshold in thousandths, truncated toward zero and kept within
    // 0 to 2147483647; NaN raises a sanity failure, a failed write COSException.
    void SetAdaptiveThreshold(float threshold);
    bool GetPreventNarcolepsy() const;
    // In minutes, as stored (default 30).
    std::int32_t GetDefaultNarcolepsyDurationSeconds() const;
    // "PreferredGroup" (at most 32 characters; longer counts as absent). The last
    // value read when the key cannot be opened.
    std::u16string GetPreferredGroup();
    // "MeasuredPowerExtension" (at most 260 characters), the same way.
    std::u16string GetMeasuredPowerExtensionPath();

    std::u16string GetServerId() const;
    // A new server: unless local files are the source every setting goes back to
    // its default first. The id is kept in memory and written to "ServerId"; a
    // failed write is logged.
    void SetServerId(const std::u16string& serverId);
    void SetGroupInfo(const std::u16string& first, const std::u16string& second, const std::u16string& third,
                      const std::u16string& fourth);
    // Stores the id through the property service; an empty id means a new GUID.
    // When no GUID can be made the old id stays (logged).
    void SetClientId(const std::u16string& clientId);
    bool IsWOLProxy() const;
    // Writes the text (UTF-8) to the scripts folder under HashString(name), all at
    // once. Raises a sanity failure for a file name that is not lower-case
    // hexadecimal or an unknown scripts folder, COSException when writing fails.
    void SaveScript(const std::u16string& name, const std::u16string& text);

private:
    // The folder watcher's thread and its handles, which live until the thread
    // has been joined.
    struct Watcher {
        std::thread thread;
        std::u16string folder;
        // Set to end the watcher: a source switch or the service's stop.
        plat::sync::UniqueHandle endEvent;
        // Last writes, file names, folder names.
        plat::sync::UniqueHandle notifications[3];
        // The one-shot timer that lets a burst of changes settle.
        plat::sync::UniqueHandle timer;
    };

    template <class Settings, class Listener>
    void SaveAndNotify(std::int32_t origin, const Settings& settings, Settings& current,
                       std::vector<Listener*>& listeners, void (Listener::*operation)(const Settings&),
                       std::u16string_view kindName);
    template <class Listener, class Value>
    void NotifyListeners(const std::vector<Listener*>& listeners, void (Listener::*operation)(Value), Value value,
                         std::u16string_view kindName);
    template <class Value, class Listener>
    void SetAndNotifySimple(Value value, Value& stored, const std::vector<Listener*>& listeners,
                            void (Listener::*operation)(Value), std::u16string_view kindName);
    template <class Listener>
    void AddListener(std::vector<Listener*>& listeners, Listener* listener);

    void RecordSaveFailure(std::u16string_view kindName);
    std::unique_ptr<CClientConfig> CreateXmlConfig() const;
    // The watcher's handles, when local files are the source and none runs; made
    // before the files are read. StartWatcher then runs its thread.
    std::unique_ptr<Watcher> PrepareWatcher();
    void StartWatcher(std::unique_ptr<Watcher> watcher);
    // Takes the watcher out under the lock; ends and joins it outside.
    std::unique_ptr<Watcher> TakeWatcher();
    void EndWatcher(std::unique_ptr<Watcher> watcher);
    void JoinRetiredWatchers();
    void WatchConfigDir(Watcher& watcher);
    void WatchLoop(Watcher& watcher);
    void ReloadAfterChange();
    void SaveScripts(const CClientConfig& config);
    plat::RegKey OpenServiceKey(REGSAM access, bool create, LONG* error = nullptr) const;
    const plat::IClock& Clock() const;

    Collaborators m_collaborators;
    mutable CCriticalSection m_lock;
    CScheduler* m_scheduler = nullptr;
    std::unique_ptr<IQWTask> m_registryTask;
    std::int32_t m_registryTaskId = 0;
    std::unique_ptr<Watcher> m_watcher;
    // Watchers ended from their own thread, joined later.
    std::vector<std::unique_ptr<Watcher>> m_retiredWatchers;
    bool m_stopped = false;
    // Counts source switches, so a switch that lost the lock to a later one does
    // not load over it.
    std::uint64_t m_switchCount = 0;

    std::int32_t m_source = SourceUnknown;
    CProfileSettings m_profile{-1};
    std::vector<IProfileSettingsChangeListener*> m_profileListeners;
    CMonitorSettings m_monitor{-1};
    std::vector<IMonitorSettingsChangeListener*> m_monitorListeners;
    CTraceLogSettings m_trace{-1};
    std::vector<ITraceSettingsChangeListener*> m_traceListeners;
    CAppProtSettings m_appProt;
    std::vector<IAppProtSettingsChangeListener*> m_appProtListeners;
    CWakeUpSettings m_wakeUp;
    std::vector<IWakeUpSettingsChangeListener*> m_wakeUpListeners;
    bool m_wolProxy = false;
    std::vector<IWOWChangeListener*> m_wolProxyListeners;
    bool m_alwaysOn = false;
    std::vector<IAlwaysOnChangeListener*> m_alwaysOnListeners;
    std::int32_t m_keepAliveInterval = 0;
    std::vector<IKeepAliveChangeListener*> m_keepAliveListeners;
    std::u16string m_serverId;
    std::u16string m_groupInfo[4];
    std::u16string m_configDir;

    // The last values read by GetPreferredGroup and GetMeasuredPowerExtensionPath;
    // their own lock, as those two run without the manager's.
    mutable std::mutex m_lastReadLock;
    std::u16string m_preferredGroup;
    std::u16string m_measuredPowerExtensionPath;
};
