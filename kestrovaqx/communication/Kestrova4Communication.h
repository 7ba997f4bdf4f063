#pragma once
// The protocol layer of the server link: the owned connection thread that keeps
// the client connected (adapter wait, server choice, version exchange, connect
// message, watching, back-off), the operator's hold / connect-to / resume, and the
// state the status interface reads.
//
// The link is plaintext and unauthenticated: whoever answers at the configured
// address is obeyed. The client only ever connects out, and obeys only the
// connection it holds.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/PropertyService.h"
#include "common/QXLog.h"
#include "kestrovaqx/communication/ComProxy.h"
#include "kestrovaqx/communication/KeepAlive.h"
#include "kestrovaqx/communication/NicAdapters.h"
#include "kestrovaqx/communication/ServerList.h"
#include "kestrovaqx/communication/WakeOnLan.h"
#include "kestrovaqx/config/ConfigListeners.h"
#include "kestrovaqx/config/WakeUpSettings.h"
#include "pelluvin/Pelluvin.h"
#include "platform/base/AwaitableCounter.h"
#include "platform/base/WinTypes.h"
#include "platform/registry/Registry.h"
#include "platform/sync/Sync.h"

class CClientConfig;
class CEventStore;
class ISessionWakeSetting;
class CScheduler;
class CSetProfile2Msg;
class CStateChangeMgr;
struct MonitorSettingsRecord;
struct PolicyEntry;
struct ShutdownOrder;
struct SuspendOrder;
struct TraceLogSettingsRecord;

// The status interface's view of the connection, 340 bytes, little-endian:
// connected (int32), connection time stamp (FILETIME), reconnect minutes (int32),
// host (32 UTF-16 units), port (int32), client id and server id (64 units each);
// texts NUL-terminated and cut, unfilled bytes zero.
inline constexpr std::size_t kConnectionInfoSize = 340;
using ConnectionInfoRecord = std::array<std::uint8_t, kConnectionInfoSize>;

class CKestrova4Communication : public IMonitorSettingsChangeListener,
                                public IProfileSettingsChangeListener,
                                public IAppProtSettingsChangeListener,
                                public ITraceSettingsChangeListener,
                                public IWakeUpSettingsChangeListener,
                                public IKeepAliveChangeListener {
    QX_CLASS_LOGGER("KestrovaQX.Kestrova4Communication")

public:
    explicit CKestrova4Communication(CSForwardingListener& forwarding, CSMsgLib& msgLib = CSMsgLib::GetInstance());
    // Stops the connection thread if it still runs.
    ~CKestrova4Communication() override;
    CKestrova4Communication(const CKestrova4Communication&) = delete;
    CKestrova4Communication& operator=(const CKestrova4Communication&) = delete;

    // Starts the connection thread and the status sender (once). Never throws: a
    // failure is logged and the service runs without server communication.
    void Init();
    // The settings changes whose state is reported to the server. The
    // configuration manager keeps the registration for the process's life, so
    // only the process's one object registers.
    void RegisterSettingsListeners();
    // Ends every wait of the connection thread at once and closes the
    // connection. A connect or send under way ends with the transport's
    // shut-down, which the caller does between this and Stop.
    void SignalStop();
    // SignalStop, then joins both threads.
    void Stop();

    CComProxy& Proxy() noexcept { return m_proxy; }

    // Operator commands.
    void Hold();
    void ConnectTo(const std::u16string& host, std::int32_t port);
    void ResumeAutomaticConnect();

    // From the held connection's messages.
    void OnRejectConnect(std::int32_t minutes);
    void OnServerVersion(const ClientVersion& version);
    bool HasServerVersion() const;
    // Protocol level 5: above 4, or 4.1, or 4.0.4 and later.
    bool IsServerVersion5() const;

    void StampConnectionTime();
    std::uint32_t GetConnectedMinutes() const;
    // Wakes the connection thread's watch when the connection has ended.
    void OnConnectionEnded();

    void SendClientVersion();
    void SendClientConnect();
    void SendClientInfo();
    void SendClientUserLogin(bool force);
    // A logon: the connection sequence sends the login itself during the
    // process's first minute; after it the login goes out at once.
    void OnUserLogin();

    // E_POINTER for null; E_FAIL when the ids cannot be read.
    HRESULT GetConnectionInfo(ConnectionInfoRecord* record) const;

    // The settings listeners: each hands the report to the status sender, which
    // re-reads the current settings and sends only while connected, so nothing
    // is sent inside the configuration manager's notice.
    void OnMonitorSettingsChange(const CMonitorSettings&) override { PostReport(kMonitorReport); }
    void OnProfileSettingsChange(const CProfileSettings&) override { PostReport(kProfileReport); }
    void OnAppProtSettingsChange(const CAppProtSettings&) override { PostReport(kAppProtReport); }
    void OnTraceSettingsChange(const CTraceLogSettings&) override { PostReport(kTraceReport); }

    void SendClientProfileStatus();
    void SendClientMonitorStatus();
    void SendClientTraceLogStatus();
    void SendClientAppProtStatus();

    // The daily notice: cleans the store, then tells the server data waits.
    void OnTimeToSendLogs();
    void SendClientHasUnsentLogs();
    // Clean-only: cleans the event store, true. Otherwise whether some kind of
    // monitoring data has not been sent since two hours before the last daily
    // send time (cleaning the store when its last cleaning is a day old). A
    // failure is recorded and counts as data.
    bool RollupMonitorData(bool cleanOnly);
    // The store the monitoring data is in; null (the default) is the process's.
    void SetEventStore(CEventStore* store) noexcept { m_store = store; }

    // How many times the connection thread has begun to wait for a server
    // setting (none is configured); each change of the service key ends one.
    const plat::AwaitableCounter& ServerSettingWaits() const noexcept { return m_serverWaits; }

    // How many times the connection thread has begun to wait for a network
    // adapter (the machine has none); each change of the interfaces ends one.
    const plat::AwaitableCounter& AdapterWaits() const noexcept { return m_adapterWaits; }

    // The connection thread's timed waits, by what each waits for.
    enum class ClockWait : std::size_t {
        Version,    // the server's version answer
        Connection, // the connection's end (and the back-off's reset)
        Delay,      // the delay before the next attempt
        Hold,       // an operator's command while automatic connects are held
        Directory,  // the directory's next try
        Unwatched,  // the next look at what could not be watched
        Kinds
    };
    // How many waits of the kind the connection thread has begun, each counted
    // once its deadline is fixed: a test that sees the count rise may move the
    // clock past that deadline without racing the thread. Other threads' waits
    // on the same clock (the transport's among them) are not counted here.
    const plat::AwaitableCounter& ClockWaits(ClockWait kind) const noexcept
    {
        return m_clockWaits[static_cast<std::size_t>(kind)];
    }
    // Wake-on-LAN (the proxy role is the configuration manager's flag).
    void SetWOLProxy(bool isProxy);
    void UnsetWOLProxy();
    // The transport's UDP port, kept; 0 when none was set.
    std::uint32_t GetUDPPort();
    // Whether a name is the MAC text of one of this PC's adapters, compared
    // without regard to case.
    bool IsOwnAdapterListed(const std::vector<std::u16string>& names) const;
    // Shared with the transport's UDP listener, which the stop ends and joins.
    UDPLISTENDATA& UdpListenRecord() noexcept { return m_udpListen; }
    const WakeOnLanOptions& GetWakeOnLanOptions() const noexcept { return m_wolOptions; }
    // Before Init.
    void SetWakeOnLanOptions(const WakeOnLanOptions& options) { m_wolOptions = options; }

    // Wake-up devices: the server's settings go to the configuration manager,
    // whose notice hands a copy to the sender thread; that applies them, lets
    // the session agents try what failed, records the failures and answers the
    // server. A newer change replaces one still waiting.
    void OnSetWakeupConfig(const CWakeUpSettings& settings);
    void OnWakeUpSettingsChange(const CWakeUpSettings& settings) override;
    // Who applies wake-up settings in the users' sessions; null (the default)
    // answers as when no agent did. Before Init.
    void SetSessionWakeSetting(ISessionWakeSetting* sessions) noexcept { m_sessionWake = sessions; }

    // How many posted reports the status sender has dealt with, sent or not.
    const plat::AwaitableCounter& ReportsHandled() const noexcept { return m_reportsHandled; }

    // The server's commands and settings (ServerCommands.cpp), called on the event
    // pump for the held connection only. A handler whose input does not convert
    // changes nothing and says why. Virtual so that tests can record them.
    virtual void OnShutdown(const ShutdownOrder& order);
    virtual void OnSuspend(const SuspendOrder& order);
    virtual void OnSetProfile(CSetProfile2Msg& msg);
    virtual void OnSetMonitorSettings(std::int32_t id, bool enabled, const MonitorSettingsRecord& record);
    virtual void OnSetGroupInfo(const std::u16string& first, const std::u16string& second, const std::u16string& third,
                                const std::u16string& fourth);
    virtual void OnChangeServer(const std::u16string& serverId);
    virtual void OnSetPolicy(const std::vector<PolicyEntry>& entries);
    virtual void OnChangeClientId(const std::u16string& clientId);
    virtual void OnEnableMonitor();
    virtual void OnEnableProfile();
    virtual void OnConfigureClient(const std::u16string& name, const std::u16string& value);
    virtual HRESULT OnBinary(const std::uint8_t* data, std::size_t size);
    virtual void OnClientConfiguration(const CClientConfig& config);
    // The state-change manager the power orders go to; null (the default) is the
    // process's.
    void SetStateChangeMgr(CStateChangeMgr* manager) noexcept { m_stateChange = manager; }

    // The monitoring upload (MonitoringUpload.cpp): everything recorded since the
    // last successful upload, in batches, each commit point saved only after its
    // batch went out. Holds this object's lock throughout.
    virtual void OnGetUnsentLogs();
    void SendClientExceptionData();
    void SendClientSystemStateData();
    void SendClientUserActivityData();
    void SendClientSystemStateTransitions();

    // Trace logs (TraceLogs.cpp).
    virtual void OnSetTraceLogSettings(std::int32_t id, const TraceLogSettingsRecord& record);
    virtual void OnGetTraceLogs();
    virtual void OnClearTraceLogs();
    void SendClientTraceLogs();

    // Keep-alive (KeepAlive.cpp): the periodic ping as a scheduler task, added on
    // the first notice and re-timed by later ones. An interval of 0 or below
    // leaves it unarmed.
    void OnKeepAliveSettingsChange(std::int32_t interval) override;
    void Ping();
    // The scheduler the ping task runs on; null (the default) is the process's.
    void SetScheduler(CScheduler* scheduler) noexcept { m_scheduler = scheduler; }
    std::int32_t GetKeepAliveTaskId() const noexcept { return m_keepAliveTaskId.load(); }

    // The state the status interface and the tests read.
    std::uint32_t GetReconnectInterval() const;
    bool IsRejected() const noexcept { return m_rejected.load(); }

private:
    struct Choice {
        bool proceed = false;
        std::u16string host;
        std::int32_t port = 0;
    };

    // A one-shot change notice on the service key, armed while it lives.
    class CServiceKeyWatch {
    public:
        CServiceKeyWatch();
        bool Armed() const noexcept { return static_cast<bool>(m_changed); }
        DWORD Error() const noexcept { return m_error; }
        plat::sync::HANDLE Event() const noexcept { return m_changed.get(); }

    private:
        plat::RegKey m_key;
        plat::sync::UniqueHandle m_changed;
        DWORD m_error = 0;
    };

    void AttemptConnect();
    // Until the handle is signalled, `until` becomes true or the stop.
    void WaitForChange(plat::sync::HANDLE changed, const std::function<bool()>& until);
    // Until the service key changes, `until` becomes true or the stop.
    void WaitForServerSetting(const CServiceKeyWatch& watch, const std::function<bool()>& until);
    // The thread's waits: false when the stop ended it. Each also ends early
    // when `until` becomes true.
    bool WaitMs(ClockWait kind, std::uint64_t milliseconds, const std::function<bool()>& until = {});
    bool WaitAdapters();
    Choice ChooseServer();
    bool GetServerList();
    ServerEntry GetNextServer();
    void RunAttempt(const Choice& choice, std::uint32_t baseDelay, class CReconnectBackoff& backoff);
    void Wake();
    enum : unsigned { kProfileReport = 1, kMonitorReport = 2, kTraceReport = 4, kAppProtReport = 8 };
    void PostReport(unsigned report);
    void RunStatusSender();
    void SendStatus2(const ClientStatusEntry& status);
    static constexpr unsigned kWakeUpRun = 0x100;
    void ApplyWakeUpSettings(const CWakeUpSettings& settings) noexcept;
    CEventStore& Store();
    CStateChangeMgr& StateChange();
    CScheduler* Scheduler();
    void RemoveKeepAliveTask();
    void OpenKeepAlive();

    mutable std::recursive_mutex m_mutex;
    CServerRotation m_rotation;
    std::u16string m_manualHost;
    std::int32_t m_manualPort = 0;
    std::u16string m_registryHost;
    std::int32_t m_registryPort = 0;
    std::int32_t m_serverSource = 0;
    bool m_hold = false;
    bool m_manual = false;
    CNicAdapters m_adapters;
    std::u16string m_currentHost;
    std::uint32_t m_currentPort = 0;
    ClientVersion m_serverVersion;
    std::uint32_t m_reconnectInterval = 1;
    FILETIME m_connectionStamp = 0;
    CEventStore* m_store = nullptr;
    CStateChangeMgr* m_stateChange = nullptr;
    CScheduler* m_scheduler = nullptr;
    CKeepAliveTask m_keepAliveTask{*this};
    std::atomic<std::int32_t> m_keepAliveTaskId{0};
    // Guards adding and removing the task; closed from the stop until Init.
    std::mutex m_keepAliveMutex;
    bool m_keepAliveClosed = false;

    std::atomic<bool> m_running{false};
    std::atomic<bool> m_rejected{false};
    std::atomic<bool> m_loginPending{true};
    std::atomic<bool> m_versionKnown{false};
    // Bumped by every operator command, so a hold wait sees the change.
    std::atomic<std::uint64_t> m_commands{0};

    // The thread's waits sleep on this; nothing else is done under it.
    std::mutex m_waitMutex;
    std::condition_variable m_wakeCv;

    // Set by Wake() too, for the waits that sleep on handles rather than on the
    // clock (auto-reset: a stale signal costs one needless re-read).
    plat::sync::UniqueHandle m_wakeEvent;
    plat::AwaitableCounter m_serverWaits;
    plat::AwaitableCounter m_adapterWaits;
    std::array<plat::AwaitableCounter, static_cast<std::size_t>(ClockWait::Kinds)> m_clockWaits;

    std::thread m_thread;

    std::mutex m_senderMutex;
    std::condition_variable m_senderCv;
    unsigned m_pendingReports = 0;
    bool m_senderStop = false;
    std::optional<CWakeUpSettings> m_pendingWakeUp;
    plat::AwaitableCounter m_reportsHandled;
    std::thread m_sender;

    std::uint32_t m_udpPort = 0;
    UDPLISTENDATA m_udpListen;
    WakeOnLanOptions m_wolOptions;
    ISessionWakeSetting* m_sessionWake = nullptr;

    CComProxy m_proxy;
};
