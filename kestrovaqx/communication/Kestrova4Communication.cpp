#include "kestrovaqx/communication/Kestrova4Communication.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "common/ErrorReporting.h"
#include "common/Impersonation.h"
#include "kestrovaqx/communication/ClientStatus.h"
#include "kestrovaqx/communication/KestrovaQXModel.h"
#include "kestrovaqx/communication/ReconnectBackoff.h"
#include "kestrovaqx/communication/ServerSettings.h"
#include "kestrovaqx/Store/EventStore.h"
#include "kestrovaqx/Store/ExceptionRecord.h"
#include "kestrovaqx/config/AppProtSettings.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/config/ConfigRegistryValues.h"
#include "kestrovaqx/config/MonitorSettings.h"
#include "kestrovaqx/config/ProfileSettings.h"
#include "kestrovaqx/config/TraceLogSettings.h"
#include "pelluvin/messages/ClientInfoMsg.h"
#include "platform/base/Clock.h"
#include "platform/base/WinError.h"
#include "platform/com/Apartment.h"
#include "platform/machine/ADSystemInfo.h"

namespace {

// The longest single wait: a wait "until told" re-arms after it.
constexpr std::uint64_t kLongestWaitMs = 24ull * 3600 * 1000;
constexpr std::uint64_t kVersionWaitMs = 60000;
// How often a change that cannot be watched for is looked for instead.
constexpr std::uint64_t kUnwatchedRetryMs = 60000;
constexpr std::uint64_t kDirectoryRetryMs = 5000;
constexpr int kDirectoryAttempts = 5;
// More than one whole minute of connection starts the back-off again.
constexpr std::uint64_t kResetAfterTicks = 120 * plat::kTicksPerSecond;
constexpr std::uint64_t kTicksPerMinute = 60 * plat::kTicksPerSecond;

plat::RegKey OpenServiceKeyForReading()
{
    const std::u16string& path = CPropertyService::GetInstance().GetRegistryKeyPath();
    return configvalues::OpenServiceKey(path.empty() ? configvalues::kServiceKey : std::u16string_view(path), KEY_READ,
                                        false);
}

void PutInt32(ConnectionInfoRecord& record, std::size_t offset, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i) record[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// At most units - 1 characters, the rest left zero as the terminator.
void PutText(ConnectionInfoRecord& record, std::size_t offset, std::size_t units, const std::u16string& text)
{
    const std::size_t count = std::min(text.size(), units - 1);
    for (std::size_t i = 0; i < count; ++i) {
        record[offset + 2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
        record[offset + 2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
}

} // namespace

CKestrova4Communication::CKestrova4Communication(CSForwardingListener& forwarding, CSMsgLib& msgLib)
    : m_wakeEvent(plat::sync::CreateEvent(false, false)), m_proxy(msgLib, forwarding, *this)
{
}

CKestrova4Communication::~CKestrova4Communication() { Stop(); }

void CKestrova4Communication::Init()
{
    CTraceScope trace(u"CKestrova4Communication::Init");
    try {
        std::lock_guard lock(m_mutex);
        if (m_thread.joinable()) return;
        m_reconnectInterval = static_cast<std::uint32_t>(std::max(0, CPropertyService::GetInstance().GetReconnectInterval()));
        m_running = true;
        OpenKeepAlive();
        plat::RegisterADSystemInfoClass();
        {
            std::lock_guard senderLock(m_senderMutex);
            m_senderStop = false;
            m_pendingReports = 0;
        }
        try {
            m_thread = std::thread(&CKestrova4Communication::AttemptConnect, this);
        } catch (const std::system_error& e) {
            m_running = false;
            Log(qxlog::Error(), u"Unable to start connection thread, error={0:%d}", e.code().value());
            return;
        }
        try {
            m_sender = std::thread(&CKestrova4Communication::RunStatusSender, this);
        } catch (const std::system_error& e) {
            Log(qxlog::Error(), u"Unable to start the status sender thread, error={0:%d}", e.code().value());
        }
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Failed to initialize the Kestrova communication layer.");
    }
}

void CKestrova4Communication::RegisterSettingsListeners()
{
    CClientConfigMgr& config = CClientConfigMgr::GetInstance();
    config.AddAppProtSettingsChangeListener(this);
    config.AddProfileSettingsChangeListener(this);
    config.AddMonitorSettingsChangeListener(this);
    config.AddTraceSettingsChangeListener(this);
    config.AddWakeUpSettingsChangeListener(this);
    config.AddKeepAliveChangeListener(this);
}

void CKestrova4Communication::SignalStop()
{
    CTraceScope trace(u"CKestrova4Communication::Stop");
    m_running = false;
    Wake();
    {
        std::lock_guard lock(m_senderMutex);
        m_senderStop = true;
    }
    m_senderCv.notify_all();
    m_proxy.Disconnect();
}

void CKestrova4Communication::Stop()
{
    SignalStop();
    // The listener reads the record, which goes with this object.
    m_udpListen.keepRunning = false;
    CSStopUDPListenThread(m_proxy.GetListenSocket());
    m_proxy.ForgetListenSocket();
    RemoveKeepAliveTask();
    for (std::thread* thread : {&m_thread, &m_sender})
        if (thread->joinable() && thread->get_id() != std::this_thread::get_id()) thread->join();
}

void CKestrova4Communication::PostReport(unsigned report)
{
    {
        std::lock_guard lock(m_senderMutex);
        m_pendingReports |= report;
    }
    m_senderCv.notify_all();
}

void CKestrova4Communication::RunStatusSender()
{
    for (;;) {
        unsigned reports = 0;
        std::optional<CWakeUpSettings> wakeUp;
        {
            std::unique_lock lock(m_senderMutex);
            m_senderCv.wait(lock, [&] { return m_senderStop || m_pendingReports != 0; });
            if (m_senderStop) return;
            reports = std::exchange(m_pendingReports, 0u);
            if (reports & kWakeUpRun) wakeUp = std::exchange(m_pendingWakeUp, std::nullopt);
        }
        try {
            if (reports & kProfileReport) SendClientProfileStatus();
            if (reports & kMonitorReport) SendClientMonitorStatus();
            if (reports & kTraceReport) SendClientTraceLogStatus();
            if (reports & kAppProtReport) SendClientAppProtStatus();
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"Failed to report the settings status to the server.");
        }
        if (wakeUp) ApplyWakeUpSettings(*wakeUp);
        m_reportsHandled.Increment();
    }
}

void CKestrova4Communication::SendStatus2(const ClientStatusEntry& status)
{
    if (m_proxy.IsConnected()) m_proxy.ClientStatus2(status);
}

void CKestrova4Communication::SendClientProfileStatus()
{
    if (!m_proxy.IsConnected()) return;
    CProfileSettings profile;
    CClientConfigMgr::GetInstance().GetProfileSettings(profile);
    SendStatus2({ClientStatusEntry::PowerProfile, profile.GetId(), profile.IsEnabled() ? 1 : 0, 0});
}

void CKestrova4Communication::SendClientMonitorStatus()
{
    if (!m_proxy.IsConnected()) return;
    CMonitorSettings monitor;
    CClientConfigMgr::GetInstance().GetMonitorSettings(monitor);
    SendStatus2({ClientStatusEntry::Monitoring, monitor.GetId(), monitor.IsEnabled() ? 1 : 0, 0});
}

void CKestrova4Communication::SendClientTraceLogStatus()
{
    if (!m_proxy.IsConnected()) return;
    CTraceLogSettings traceLog;
    CClientConfigMgr::GetInstance().GetTraceLogSettings(traceLog);
    SendStatus2({ClientStatusEntry::TraceLogging, traceLog.GetId(), 1, 0});
}

void CKestrova4Communication::SendClientAppProtStatus()
{
    if (!m_proxy.IsConnected()) return;
    CAppProtSettings appProt;
    CClientConfigMgr::GetInstance().GetAppProtSettings(appProt);
    m_proxy.ClientStatus3({{ClientStatusEntry::AppProtection, appProt.GetId(), appProt.IsEnabled() ? 1 : 0, 0}});
}

CEventStore& CKestrova4Communication::Store() { return m_store ? *m_store : CEventStore::GetInstance(); }

void CKestrova4Communication::OnTimeToSendLogs()
{
    CTraceScope trace(u"CKestrova4Communication::OnTimeToSendLogs");
    if (RollupMonitorData(true)) SendClientHasUnsentLogs();
}

void CKestrova4Communication::SendClientHasUnsentLogs()
{
    if (!m_proxy.IsConnected()) {
        Log(qxlog::Warn(), u"Client is not connected, so we cannot notify the server that we have monitoring data.");
        return;
    }
    m_proxy.ClientHasUnsentLogs();
}

bool CKestrova4Communication::RollupMonitorData(bool cleanOnly)
{
    CTraceScope trace(u"CKestrova4Communication::RollupMonitorData");
    try {
        CEventStore& store = Store();
        if (cleanOnly) {
            store.Clean();
            return true;
        }
        CMonitorSettings monitor;
        CClientConfigMgr::GetInstance().GetMonitorSettings(monitor);
        const std::int64_t now = plat::Clock().NowUnixSeconds();
        const std::int64_t threshold = monitor.GetLastSendLogsTime(now) - 7200;
        std::vector<std::int32_t> points = {4, 3};
        if (monitor.GetCollectUserActivityData()) points.insert(points.end(), {6, 5});
        for (const std::int32_t id : points) {
            if (store.LoadCommitPoint(id).GetEndTime().Seconds >= threshold) continue;
            Log(qxlog::Info(), u"Determined that there IS monitoring data to send");
            if (now - store.LoadCommitPoint(2).GetEndTime().Seconds >= 86400) store.Clean();
            return true;
        }
        Log(qxlog::Info(), u"Determined that there IS NO monitoring data to send");
        return false;
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Failed to rollup the monitoring data");
        try {
            Store().SaveException(MakeGeneralErrorException(u"Failed to rollup the monitoring data for the client"));
        } catch (const std::exception& again) {
            LogCaughtException(QX_HERE, &again, u"Failed to record the rollup failure");
        }
        return true;
    }
}

void CKestrova4Communication::Wake()
{
    { std::lock_guard lock(m_waitMutex); }
    m_wakeCv.notify_all();
    if (m_wakeEvent) plat::sync::SetEvent(m_wakeEvent.get());
}

bool CKestrova4Communication::WaitMs(ClockWait kind, std::uint64_t milliseconds, const std::function<bool()>& until)
{
    const plat::IClock& clock = plat::Clock();
    std::unique_lock lock(m_waitMutex);
    const std::uint64_t now = clock.Monotonic();
    const std::uint64_t ticks = std::min(milliseconds, kLongestWaitMs) * plat::kTicksPerMillisecond;
    // Counted with its deadline already fixed: a clock moved from here on ends it.
    m_clockWaits[static_cast<std::size_t>(kind)].Increment();
    clock.WaitUntil(now + ticks, lock, m_wakeCv, [&] { return !m_running.load() || (until && until()); });
    return m_running.load();
}

CKestrova4Communication::CServiceKeyWatch::CServiceKeyWatch()
    : m_key(OpenServiceKeyForReading()), m_changed(plat::sync::CreateEvent(false, false))
{
    if (!m_key || !m_changed) {
        m_error = m_key ? plat::GetLastError() : static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
        return;
    }
    const LONG result = plat::RegNotifyChangeKeyValue(m_key, false, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME,
                                                      plat::sync::EventDescriptor(m_changed.get()));
    if (result != ERROR_SUCCESS) {
        m_error = static_cast<DWORD>(result);
        m_changed.reset();
    }
}

void CKestrova4Communication::WaitForServerSetting(const CServiceKeyWatch& watch, const std::function<bool()>& until)
{
    m_serverWaits.Increment();
    if (!watch.Armed()) {
        // Without the watch (the key may not exist yet) the setting is looked
        // for again now and then.
        Log(qxlog::Error(), u"Could not watch the service key for a server setting, error={0:%d}", watch.Error());
        WaitMs(ClockWait::Unwatched, kUnwatchedRetryMs, until);
        return;
    }
    WaitForChange(watch.Event(), until);
}

void CKestrova4Communication::WaitForChange(plat::sync::HANDLE changed, const std::function<bool()>& until)
{
    const plat::sync::HANDLE handles[] = {changed, m_wakeEvent.get()};
    while (m_running.load() && !(until && until())) {
        const DWORD result = plat::sync::WaitForMultipleObjects(2, handles, plat::sync::INFINITE);
        if (result == plat::sync::WAIT_OBJECT_0) return;
        if (result == plat::sync::WAIT_FAILED) {
            Log(qxlog::Error(), u"Waiting for a change failed, error={0:%d}", plat::GetLastError());
            WaitMs(ClockWait::Unwatched, kUnwatchedRetryMs, until);
            return;
        }
    }
}

void CKestrova4Communication::OnConnectionEnded() { Wake(); }

bool CKestrova4Communication::WaitAdapters()
{
    const auto haveAdapters = [this] {
        std::lock_guard lock(m_mutex);
        m_adapters.GetNicAdapters();
        return m_adapters.GetAdapterCount() > 0;
    };
    bool said = false;
    while (m_running.load()) {
        if (haveAdapters()) return true;
        // Looked at again once the notice is armed: an adapter appearing in
        // between would otherwise be missed.
        const plat::sync::UniqueHandle changed(plat::sync::CreateEvent(false, false));
        const DWORD armed =
            changed ? plat::NotifyAddrChange(plat::sync::EventDescriptor(changed.get())) : plat::GetLastError();
        if (haveAdapters()) return true;
        if (!said) Log(qxlog::Info(), u"No network connections detected.");
        said = true;
        m_adapterWaits.Increment();
        if (armed == ERROR_SUCCESS) {
            WaitForChange(changed.get(), {});
        } else {
            // Without the kernel's notices the adapters are looked at again now
            // and then.
            Log(qxlog::Error(), u"Could not watch the network adapters for changes, error={0:%d}", armed);
            WaitMs(ClockWait::Unwatched, kUnwatchedRetryMs);
        }
    }
    return false;
}

bool CKestrova4Communication::GetServerList()
{
    std::lock_guard lock(m_mutex);
    const plat::RegKey key = OpenServiceKeyForReading();
    if (!key) return false;
    std::optional<std::vector<ServerEntry>> list = ReadServerList(key);
    if (!list) {
        m_registryHost = ReadServerName(key);
        m_registryPort = ReadServerPort(key);
        m_serverSource = 2;
        return !m_registryHost.empty() && m_registryPort != 0;
    }
    if (list->empty()) return false;
    m_serverSource = 0;
    m_rotation.Update(std::move(*list));
    return true;
}

ServerEntry CKestrova4Communication::GetNextServer()
{
    std::lock_guard lock(m_mutex);
    return m_rotation.Next();
}

CKestrova4Communication::Choice CKestrova4Communication::ChooseServer()
{
    std::lock_guard lock(m_mutex);
    m_currentHost.clear();
    m_currentPort = 0;
    Choice choice;
    choice.proceed = !m_hold || m_manual;
    if (m_hold && m_manual) {
        choice.host = m_manualHost;
        choice.port = m_manualPort;
    } else {
        GetServerList();
        if (m_serverSource == 0) {
            ServerEntry entry = GetNextServer();
            choice.host = std::move(entry.host);
            choice.port = entry.port;
        } else if (m_serverSource == 2) {
            choice.host = m_registryHost;
            choice.port = m_registryPort;
        } else {
            choice.proceed = false;
        }
    }
    m_currentHost = choice.host;
    m_currentPort = static_cast<std::uint32_t>(std::max(0, choice.port));
    return choice;
}

void CKestrova4Communication::AttemptConnect()
{
    CTraceScope trace(u"CKestrova4Communication::AttemptConnect");
    const std::uint32_t base = CReconnectBackoff::DrawBaseDelay(plat::Random());
    std::uint32_t maxSeconds = configvalues::kDefaultMaxReconnectSeconds;
    {
        const plat::RegKey key = OpenServiceKeyForReading();
        maxSeconds = ReadMaxReconnectInterval(key);
    }
    CReconnectBackoff backoff(base, maxSeconds);
    if (!WaitAdapters()) return;

    // The missing server is said once, and again only when the setting changes.
    std::optional<std::pair<std::u16string, std::int32_t>> saidMissing;
    while (m_running.load()) {
        const Choice choice = ChooseServer();
        const std::uint64_t commands = m_commands.load();
        const auto commandGiven = [&] { return m_commands.load() != commands; };
        if (!choice.proceed) {
            Log(qxlog::Info(), u"Waiting for connect from command line");
            WaitMs(ClockWait::Hold, kLongestWaitMs, commandGiven);
            continue;
        }
        if (choice.port == 0 || choice.host.empty()) {
            // Read again once the watch is armed: a change made in between would
            // otherwise be missed.
            const CServiceKeyWatch watch;
            const Choice again = ChooseServer();
            if (again.proceed && (again.port == 0 || again.host.empty())) {
                if (saidMissing != std::pair(again.host, again.port)) {
                    Log(qxlog::Warn(),
                        u"Client does not have a valid server configured (server = {0:%s}:{1:%i}).  Will re-query "
                        u"the registry in 1 second.",
                        again.host, again.port);
                    saidMissing = std::pair(again.host, again.port);
                }
                WaitForServerSetting(watch, commandGiven);
            }
            continue;
        }
        saidMissing.reset();
        RunAttempt(choice, base, backoff);
        if (!m_running.load()) break;

        std::uint64_t delay = 0;
        if (m_rejected.load()) {
            std::lock_guard lock(m_mutex);
            delay = backoff.RejectionDelay(static_cast<std::int32_t>(m_reconnectInterval), plat::Random());
        } else {
            delay = backoff.NextDelay();
            std::lock_guard lock(m_mutex);
            m_reconnectInterval = static_cast<std::uint32_t>(std::min<std::uint64_t>(delay, UINT32_MAX));
        }
        Log(qxlog::Info(), u"Retrying to connect to server in {0:%d} milliseconds", delay);
        WaitMs(ClockWait::Delay, delay);
    }
}

void CKestrova4Communication::RunAttempt(const Choice& choice, std::uint32_t baseDelay, CReconnectBackoff& backoff)
{
    try {
        Log(qxlog::Info(), u"Beginning connection sequence attempt.");
        {
            // Each server says its own version: a version kept from another
            // server would gate this one's messages.
            std::lock_guard lock(m_mutex);
            m_serverVersion = {};
            m_versionKnown = false;
        }
        m_rejected = false;
        m_proxy.Connect(choice.host, static_cast<std::uint32_t>(choice.port));
        SendClientVersion();
        WaitMs(ClockWait::Version, kVersionWaitMs, [&] { return m_versionKnown.load() || !m_proxy.IsConnected(); });
        if (!m_running.load()) return;
        if (!HasServerVersion()) {
            Log(qxlog::Warn(), u"Server did not respond with its version; cannot complete connection sequence.");
            // Closed now, so that its late notices cannot be taken for the next one's.
            m_proxy.Disconnect();
            return;
        }
        // A rejection ends the attempt wherever it comes: the sends after it do
        // not fail on a closed connection, and the server's minutes must stand.
        const auto rejected = [this] { return m_rejected.load(); };
        SendClientConnect();
        if (rejected()) return;
        StampConnectionTime();
        SendClientInfo();
        if (!m_running.load() || rejected()) return;
        SendClientUserLogin(false);
        {
            // Tested under the lock the rejection takes: one arriving just now
            // keeps its minutes.
            std::lock_guard lock(m_mutex);
            if (m_rejected.load()) return;
            m_reconnectInterval = baseDelay;
        }
        backoff.OnConnected();
        if (m_proxy.IsConnected()) Log(qxlog::Info(), u"Successfully completed connection sequence.");
        const plat::IClock& clock = plat::Clock();
        const std::uint64_t resetDue = clock.Monotonic() + kResetAfterTicks;
        const auto ended = [&] { return !m_proxy.IsConnected(); };
        while (m_running.load() && m_proxy.IsConnected()) {
            if (backoff.RetryCount() == 0) {
                WaitMs(ClockWait::Connection, kLongestWaitMs, ended);
                continue;
            }
            const std::uint64_t now = clock.Monotonic();
            WaitMs(ClockWait::Connection,
                   now < resetDue ? (resetDue - now + plat::kTicksPerMillisecond - 1) / plat::kTicksPerMillisecond : 1000,
                   ended);
            if (m_proxy.IsConnected() && backoff.OnConnectedMinutes(GetConnectedMinutes()))
                Log(qxlog::Info(), u"Reset retry count since the connection has remained open for one minute.");
        }
        if (m_running.load()) Log(qxlog::Warn(), u"No longer connected to server.");
    } catch (const CSException& e) {
        Log(qxlog::Warn(), u"Failed to connect to server '{0:%s}' on port '{1:%d}', error: {2:%s}", choice.host,
            choice.port, e.GetText());
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Connection attempt failed.");
        m_proxy.Disconnect();
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr, u"Connection attempt failed.");
        m_proxy.Disconnect();
    }
}

void CKestrova4Communication::Hold()
{
    std::lock_guard lock(m_mutex);
    m_proxy.Disconnect();
    m_hold = true;
    ++m_commands;
    Wake();
}

void CKestrova4Communication::ConnectTo(const std::u16string& host, std::int32_t port)
{
    std::lock_guard lock(m_mutex);
    m_manualHost = host;
    m_manualPort = port;
    m_manual = true;
    ++m_commands;
    Wake();
}

void CKestrova4Communication::ResumeAutomaticConnect()
{
    std::lock_guard lock(m_mutex);
    m_proxy.Disconnect();
    m_rotation.Advance();
    m_hold = false;
    m_manual = false;
    ++m_commands;
    Wake();
}

void CKestrova4Communication::OnRejectConnect(std::int32_t minutes)
{
    std::lock_guard lock(m_mutex);
    Log(qxlog::Warn(), u"Client has received a connection rejection from server");
    m_rejected = true;
    m_reconnectInterval = static_cast<std::uint32_t>(std::max(0, minutes));
    m_proxy.Disconnect();
}

void CKestrova4Communication::OnServerVersion(const ClientVersion& version)
{
    {
        std::lock_guard lock(m_mutex);
        m_serverVersion = version;
        m_versionKnown = version.major != 0;
    }
    Wake();
}

bool CKestrova4Communication::HasServerVersion() const
{
    std::lock_guard lock(m_mutex);
    return m_serverVersion.major != 0;
}

bool CKestrova4Communication::IsServerVersion5() const
{
    std::lock_guard lock(m_mutex);
    const ClientVersion& v = m_serverVersion;
    return v.major > 4 || (v.major == 4 && v.minor >= 1) || (v.major == 4 && v.revision >= 4);
}

void CKestrova4Communication::StampConnectionTime()
{
    std::lock_guard lock(m_mutex);
    m_connectionStamp = plat::Clock().Now();
}

std::uint32_t CKestrova4Communication::GetConnectedMinutes() const
{
    std::lock_guard lock(m_mutex);
    if (!m_proxy.IsConnected() || m_connectionStamp == 0) return 0;
    const FILETIME now = plat::Clock().Now();
    if (now < m_connectionStamp) return 0;
    return static_cast<std::uint32_t>((now - m_connectionStamp) / kTicksPerMinute);
}

std::uint32_t CKestrova4Communication::GetReconnectInterval() const
{
    std::lock_guard lock(m_mutex);
    return m_reconnectInterval;
}

void CKestrova4Communication::SendClientVersion()
{
    if (!m_proxy.IsConnected()) return;
    ClientVersion version;
    CPropertyService::GetInstance().GetVersion(version);
    m_proxy.ClientVersion(version);
}

void CKestrova4Communication::SendClientConnect()
{
    CTraceScope trace(u"CKestrova4Communication::SendClientConnect");
    if (!m_proxy.IsConnected()) return;
    CClientConnect4Msg msg;
    CPropertyService::GetInstance().GetVersion(msg.Version);
    CKestrovaQXModel::SendClientConnect(&msg.Platform);
    CClientConfigMgr& config = CClientConfigMgr::GetInstance();
    msg.PreferredGroup = config.GetPreferredGroup();
    msg.ServerId = config.GetServerId();
    CAppProtSettings appProt;
    config.GetAppProtSettings(appProt);
    ClientStatusRecord status;
    FillClientStatus(&status);
    msg.HasData = RollupMonitorData(false);
    msg.ClientId = CPropertyService::GetInstance().GetUniqueId();
    Log(qxlog::Info(), u"Client id is '{0:%s}'", msg.ClientId);
    msg.Statuses = {
        {ClientStatusEntry::PowerProfile, status.profileId, status.profileEnforced, status.profileError},
        {ClientStatusEntry::Monitoring, status.monitorId, status.monitorEnabled, status.monitorError},
        {ClientStatusEntry::TraceLogging, status.traceLogId, 1, status.traceLogError},
        {ClientStatusEntry::AppProtection, appProt.GetId(), appProt.IsEnabled() ? 1 : 0, 0},
    };
    m_proxy.ClientConnect4(msg);
}

void CKestrova4Communication::SendClientInfo()
{
    CTraceScope trace(u"CKestrova4Communication::SendClientInfo");
    CClientInfoMsg msg;
    {
        std::lock_guard lock(m_mutex);
        if (!IsServerVersion5()) {
            Log(qxlog::Warn(), u"Not gathering the client info since our server is not version 5.");
            return;
        }
        if (!m_proxy.IsConnected()) {
            Log(qxlog::Warn(), u"Not gathering the client info since we are not connected to our server.");
            return;
        }
        msg.SetRecords(m_adapters.Records());
    }
    // The directory may answer late: its retries wait without the lock, so the
    // event pump goes on meanwhile, and end at the stop.
    std::u16string computerName, domainName;
    const HRESULT entered = plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // A connection that ended meanwhile (a rejection among them) ends the retries.
    const auto ended = [this] { return !m_proxy.IsConnected(); };
    for (int attempt = 0; attempt < kDirectoryAttempts && m_running.load() && !ended(); ++attempt) {
        CComPtr<IADsADSystemInfo> info;
        HRESULT hr = plat::CoCreateInstance(CLSID_ADSystemInfo, CLSCTX_INPROC_SERVER, info);
        if (FAILED(hr)) {
            LogHResult(QX_HERE, hr, u"Call to CoCreateInstance for CLSID_ADSystemInfo failed.  Will wait 5 seconds and retry.");
            WaitMs(ClockWait::Directory, kDirectoryRetryMs, ended);
            continue;
        }
        Log(qxlog::Debug(), u"CKestrova4Communication::SendClientInfo -> CoCreateInstance (CLSID_ADSystemInfo) succeeded");
        BSTR name;
        hr = info->get_ComputerName(&name);
        if (FAILED(hr)) {
            LogHResult(QX_HERE, hr, u"Call to IADsADSystemInfo::get_ComputerName failed.  Will wait 5 seconds and retry.");
            WaitMs(ClockWait::Directory, kDirectoryRetryMs, ended);
            continue;
        }
        computerName = name.Str();
        Log(qxlog::Debug(), u"CKestrova4Communication::SendClientInfo -> get_ComputerName succeeded: {0:%s}", computerName);
        BSTR shortName;
        hr = info->get_DomainShortName(&shortName);
        if (SUCCEEDED(hr)) {
            domainName = shortName.Str();
            Log(qxlog::Debug(), u"CKestrova4Communication::SendClientInfo -> get_DomainShortName succeeded: {0:%s}",
                domainName);
        } else {
            Log(qxlog::Debug(), u"CKestrova4Communication::SendClientInfo -> get_DomainShortName returns hr = {0:%d}", hr);
        }
        break;
    }
    if (SUCCEEDED(entered)) plat::CoUninitialize();
    // A stop or a lost connection during the retries ends the sequence here.
    if (!m_running.load() || ended()) return;
    msg.SetComputerName(computerName);
    msg.SetDomainName(domainName);
    msg.SetBatteryState(MachineHasBatteries());
    std::lock_guard lock(m_mutex);
    if (m_proxy.IsConnected() && IsServerVersion5()) m_proxy.ClientInfo(msg);
}

void CKestrova4Communication::SendClientUserLogin(bool force)
{
    if (force) m_loginPending = true;
    if (!m_proxy.IsConnected() || !m_loginPending.load()) return;
    const std::u16string user = CImpersonation::GetInstance().GetLoginUser();
    if (!user.empty()) {
        Log(qxlog::Info(), u"Sending client user login message with user = {0:%s}", user);
        m_proxy.ClientUserLogin(user);
    }
    m_loginPending = false;
}

void CKestrova4Communication::OnUserLogin()
{
    if (plat::Clock().ProcessAge() <= 60 * plat::kTicksPerSecond) return;
    SendClientUserLogin(true);
}

HRESULT CKestrova4Communication::GetConnectionInfo(ConnectionInfoRecord* record) const
{
    if (record == nullptr) return E_POINTER;
    std::lock_guard lock(m_mutex);
    record->fill(0);
    try {
        PutInt32(*record, 0, m_proxy.IsConnected() ? 1 : 0);
        for (std::size_t i = 0; i < 8; ++i) (*record)[4 + i] = static_cast<std::uint8_t>(m_connectionStamp >> (8 * i));
        PutText(*record, 84, 64, CPropertyService::GetInstance().GetUniqueId());
        PutText(*record, 212, 64, CClientConfigMgr::GetInstance().GetServerId());
        if (!m_currentHost.empty()) PutText(*record, 16, 32, m_currentHost);
        PutInt32(*record, 12, m_rejected.load() ? m_reconnectInterval : m_reconnectInterval / 60000);
        PutInt32(*record, 80, m_currentPort);
    } catch (const std::exception&) {
        return E_FAIL;
    }
    return S_OK;
}
