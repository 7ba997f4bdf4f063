#include "kestrovaqx/sessions/SessionMap.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include "common/ErrorReporting.h"
#include "common/SecurityUtils.h"
#include "platform/base/ScheduledPeriod.h"
#include "platform/base/Text.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/identity/Security.h"
#include "platform/identity/SessionFolder.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/session/Session.h"

using namespace plat::wts;

namespace {

std::optional<uid_t> AccountUid(const std::u16string& user)
{
    if (user.empty()) return std::nullopt;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    const std::string name = plat::Utf16ToUtf8(user);
    if (::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return found->pw_uid;
}

class CShowTBNINotification final : public CSessionMap::INotifySession {
public:
    explicit CShowTBNINotification(bool show) : m_show(show) {}
    std::u16string GetName() const override { return u"NotifyShowTBNI"; }
    HRESULT NotifySession(const CSessionData& record) override { return record.GetAgent()->SetShowTBNI(m_show ? 1 : 0); }

private:
    bool m_show;
};

class CScriptConfigurationNotification final : public CSessionMap::INotifySession {
public:
    explicit CScriptConfigurationNotification(IUnknown* collection) : m_collection(collection) {}
    std::u16string GetName() const override { return u"NotifyScriptConfiguration"; }
    HRESULT NotifySession(const CSessionData& record) override
    {
        return record.GetAgent()->OnConfigurationChanged(m_collection.Get());
    }

private:
    CComPtr<IUnknown> m_collection;
};

class CQuitNotification final : public CSessionMap::INotifySession {
public:
    std::u16string GetName() const override { return u"NotifySessionQuit"; }
    HRESULT NotifySession(const CSessionData& record) override { return record.GetAgent()->Quit(); }
};

class CWakeSettingsNotification final : public CSessionMap::INotifySession {
public:
    CWakeSettingsNotification(const CWakeUpSettings& settings, std::set<std::u16string>& ids)
        : m_settings(settings), m_ids(ids)
    {
    }
    std::u16string GetName() const override { return u"NotifyWakeSettings"; }
    HRESULT NotifySession(const CSessionData& record) override
    {
        if (SUCCEEDED(m_result)) return S_OK;
        std::unique_ptr<SAFEARRAY> array;
        auto choice = [](WakeUpChoice c) { return static_cast<std::int16_t>(c); };
        const HRESULT hr = record.GetAgent()->RequestSessionWakeSetting(
            choice(m_settings.WakeByKeyboard), choice(m_settings.WakeByMouse), choice(m_settings.SetNIC1),
            choice(m_settings.SetNIC2), choice(m_settings.SetNIC3), &array);
        if (array) {
            for (LONG i = array->LBound(); i <= array->UBound(); ++i) {
                VARIANT v;
                if (SUCCEEDED(array->GetElement(i, &v)) && v.Type() == VT_BSTR) m_ids.insert(v.BstrVal().Str());
            }
        }
        m_result = hr;
        return S_OK;
    }
    HRESULT Result() const { return m_result; }

private:
    const CWakeUpSettings& m_settings;
    std::set<std::u16string>& m_ids;
    HRESULT m_result = E_FAIL;
};

// The folders of the machine's own sessions follow them; the simulated
// console's are kplat's. Only the machine's owner makes them.
void PlaceSessionFolder(const SessionRecord& session)
{
    if (session.sessionId == plat::sec::kSimulatedConsoleSessionId || !session.uid || !plat::IsStateOwner()) return;
    if (DWORD rc = plat::sec::EnsureSessionFolder(session.sessionId, *session.uid))
        LogGlobal(qxlog::Warn(), u"The folder of session {0:%u} could not be made, error {1:%u}.", session.sessionId, rc);
}

} // namespace

CSessionMap::CSessionMap() : CSessionMap(Options{}) {}

CSessionMap::CSessionMap(Options options)
    : m_clock(options.clock != nullptr ? *options.clock : plat::Clock()),
      m_events(options.events),
      m_launcher(options.launcher),
      m_hasInteractiveProcess(std::move(options.hasInteractiveProcess)),
      m_serviceUid(options.serviceUid != static_cast<uid_t>(-1) ? options.serviceUid : ::geteuid()),
      m_removeSessionFolder(std::move(options.removeSessionFolder)),
      m_sweepFolders(std::move(options.sweepFolders)),
      m_launchesStopping(std::move(options.launchesStopping))
{
    if (!m_hasInteractiveProcess)
        m_hasInteractiveProcess = [] { return CSecurityUtils::GetInstance().HasInteractiveProcess(); };
    if (!m_removeSessionFolder) m_removeSessionFolder = [](DWORD id) { return plat::sec::RemoveSessionFolder(id); };
    if (!m_sweepFolders) m_sweepFolders = [this] { m_sweeper.Poke(); };
}

CSessionMap::~CSessionMap() = default;

std::int64_t CSessionMap::Now() const { return plat::UnixSecondsFromFileTime(m_clock.Now()); }

void CSessionMap::SessionUsersLocked(std::size_t* users, std::vector<uid_t>* uids) const
{
    *users = 0;
    uids->clear();
    for (const auto& [id, record] : m_sessions) {
        if (!record.HasUser()) continue;
        ++*users;
        if (const std::optional<uid_t> uid = UidOfRecordLocked(record)) uids->push_back(*uid);
    }
}

void CSessionMap::UpdateSessionList(Launches wait)
{
    // The service's own work, whichever call asked for it.
    qxlog::CServiceWork work;
    std::vector<CExceptionRecord> exceptions;
    std::vector<Launch> launches;
    if (ISessionAgentLauncher* launcher = m_launcher.load()) launcher->Reap();
    try {
        {
            std::lock_guard lock(m_mutex);
            DoWTSEnumerationLocked();
            if (m_tsUnavailable) UpdateConsoleRecordLocked();
            UpdateUserNamesLocked();
        }
        PingAgents();
        std::size_t users = 0;
        std::vector<uid_t> uids;
        {
            std::lock_guard lock(m_mutex);
            launches = PlanLaunchesLocked();
            SessionUsersLocked(&users, &uids);
        }
        // The agents about to start take their room from their users' shares:
        // the shares know the sessions before the first agent calls.
        if (ISessionMapEvents* events = m_events.load(); events != nullptr && !launches.empty())
            events->OnSessionUsers(users, uids);
        if (wait == Launches::Behind && !launches.empty()) {
            LaunchBehind(std::move(launches));
        } else {
            exceptions = RelaunchExceptions(launches, RunLaunches(launches));
        }
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"There was an unexpected error updating the session list");
    }

    // The missing agent and the users state, judged after the launches.
    bool reportMissing = false;
    std::uint64_t logons = 0;
    int notice = 0;
    std::size_t users = 0;
    std::vector<uid_t> uids;
    {
        std::lock_guard lock(m_mutex);
        const std::int64_t now = Now();
        SessionUsersLocked(&users, &uids);
        if (!m_missingAgentReported) {
            for (const auto& [id, record] : m_sessions) {
                if (record.HasUser() && record.GetAgent() == nullptr &&
                    record.SecondsWithoutAgent(now) > kMissingAgentSeconds) {
                    Log(qxlog::Error(), u"Discovered session with no KestrovaSession instance.  {0:%s}", record.ToString());
                    m_missingAgentReported = true;
                    reportMissing = true;
                    exceptions.push_back(MakeSessionAgentMissingException());
                    break;
                }
            }
        }
        if (m_logonsFound > m_logonsTold) logons = m_logonsFound;
        const bool anyUser =
            std::any_of(m_sessions.begin(), m_sessions.end(), [](const auto& s) { return s.second.HasUser(); });
        const int state = anyUser ? 2 : 1;
        if (state != m_usersState) {
            m_usersState = state;
            notice = state;
        }
    }
    if (ISessionMapEvents* events = m_events.load()) {
        events->OnSessionUsers(users, uids);
        for (auto& exception : exceptions) events->SaveException(std::move(exception));
        if (reportMissing) events->OnSessionFailure();
        if (logons != 0) {
            bool told = false;
            {
                std::lock_guard lock(m_mutex);
                told = m_logonsTold >= logons;
            }
            if (!told) events->OnSessionLogon();
            std::lock_guard lock(m_mutex);
            m_logonsTold = std::max(m_logonsTold, logons);
        }
        if (notice == 2) {
            Log(qxlog::Info(), u"Notifying other modules that there are users logged in.");
            events->OnUsersLoggedIn();
        } else if (notice == 1) {
            Log(qxlog::Info(), u"Notifying other modules that no users are logged in.");
            events->OnNoUsersLoggedIn();
        }
    }
    // Last, and without the lock.
    RemoveGoneFolders();
}

void CSessionMap::RemoveGoneFolders()
{
    std::vector<std::int32_t> gone;
    {
        std::lock_guard lock(m_mutex);
        gone.swap(m_goneFolders);
    }
    if (!plat::IsStateOwner()) return;
    for (const std::int32_t sessionId : gone) {
        const auto id = static_cast<DWORD>(sessionId);
        if (id == plat::sec::kSimulatedConsoleSessionId || id == 0) continue;
        if (DWORD rc = m_removeSessionFolder(id))
            LogGlobal(qxlog::Warn(), u"The folder of session {0:%u} could not be removed, error {1:%u}.", id, rc);
    }
    {
        std::lock_guard lock(m_mutex);
        if (m_shuttingDown) return;
    }
    m_sweepFolders();
}

void CSessionMap::ChangeStateLocked(CSessionData& record, std::int32_t state)
{
    if (record.GetState() != state) {
        Log(qxlog::Info(), u"Session state changed from {0:%i} to {1:%i} (ID={2:%i}, User={3:%s}, Domain={4:%s}).",
            record.GetState(), state, record.GetSessionId(), record.GetUserName(), record.GetDomainName());
    }
    record.SetState(state, Now());
}

void CSessionMap::DoWTSEnumerationLocked()
{
    if (m_tsUnavailable) return;
    std::vector<WTS_SESSION_INFO> listed;
    std::vector<SessionRecord> records;
    const DWORD rc = GetSessionSource()->Enumerate(&records);
    if (rc != ERROR_SUCCESS) {
        if (rc == RPC_S_INVALID_BINDING) return;
        if (rc == ERROR_APP_WRONG_OS) {
            m_tsUnavailable = true;
            return;
        }
        ThrowOSError(QX_HERE, rc, u"WTSEnumerateSessions");
        return;
    }
    for (auto& [id, record] : m_sessions) record.SetStale(true);
    std::map<std::int32_t, SessionRecord> info;
    std::set<std::int32_t> present;
    for (const SessionRecord& s : records) {
        const auto id = static_cast<std::int32_t>(s.sessionId);
        present.insert(id);
        if (id == 0 || (s.state != WTSConnected && s.state != WTSActive && s.state != WTSDisconnected)) continue;
        if (auto ended = m_ended.find(id); ended != m_ended.end()) {
            // The logon that ended, still listed while its log-off completes.
            // Its time may be kept to the second only: the same user's next
            // logon in that second is told apart by its mark.
            const SessionRecord& was = ended->second;
            if (s.state != WTSConnected && s.userName == was.userName && s.uid == was.uid &&
                s.logonTime == was.logonTime && s.logonId == was.logonId)
                continue;
            m_ended.erase(ended);
        }
        auto it = m_sessions.find(id);
        const bool known = it != m_sessions.end();
        // A log-off and the same user's next logon may both fall between two
        // looks: the session's id and its user stay, the logon does not (another
        // user is a change of user, which the logon sessions tell).
        bool relogged = false;
        if (auto was = m_launchInfo.find(id); known && was != m_launchInfo.end()) {
            const SessionRecord& before = was->second;
            relogged = !s.userName.empty() && before.userName == s.userName &&
                       (before.logonId != s.logonId || before.logonTime < s.logonTime);
        }
        info[id] = s;
        if (!known || relogged ||
            (it->second.GetState() != s.state && (s.state == WTSConnected || it->second.GetState() == WTSConnected))) {
            CSessionData& record = known ? it->second : m_sessions.emplace(id, CSessionData(Now())).first->second;
            record.Reset(Now());
            record.SetSessionId(id);
            record.SetState(s.state, Now());
            record.SetStale(false);
            m_noAgentLogged.erase(id);
            PlaceSessionFolder(s);
            // A user at the machine whom the look before did not see; the first
            // look finds those who were there before the service.
            if (s.state == WTSActive && m_usersState != 0) ++m_logonsFound;
            Log(qxlog::Info(),
                known ? u"Discovered new session (with recycled session ID).  {0:%s}" : u"Discovered new session.  {0:%s}",
                record.ToString());
        } else {
            it->second.SetStale(false);
            ChangeStateLocked(it->second, s.state);
        }
    }
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (!it->second.IsStale()) {
            ++it;
            continue;
        }
        Log(qxlog::Info(), u"Removing session that no longer exists in Windows (ID={0:%i}, User={1:%s}, Domain={2:%s}).",
            it->first, it->second.GetUserName(), it->second.GetDomainName());
        m_noAgentLogged.erase(it->first);
        m_goneFolders.push_back(it->first);
        it = m_sessions.erase(it);
    }
    for (auto it = m_ended.begin(); it != m_ended.end();) {
        if (present.contains(it->first)) {
            ++it;
            continue;
        }
        m_goneFolders.push_back(it->first);
        it = m_ended.erase(it);
    }
    m_launchInfo = std::move(info);
}

void CSessionMap::UpdateConsoleRecordLocked()
{
    const std::int32_t state = m_hasInteractiveProcess() ? WTSActive : WTSConnected;
    if (m_sessions.empty()) {
        CSessionData& record = m_sessions.emplace(0, CSessionData(Now())).first->second;
        record.SetSessionId(0);
        record.SetState(state, Now());
        Log(qxlog::Info(), u"Discovered new session.  {0:%s}", record.ToString());
        return;
    }
    auto it = m_sessions.find(0);
    if (it != m_sessions.end()) ChangeStateLocked(it->second, state);
}

void CSessionMap::UpdateUserNamesLocked()
{
    if (m_tsUnavailable) return;
    auto check = [](NTSTATUS status, const char16_t* what) {
        const ULONG code = LsaNtStatusToWinError(status);
        if (status != STATUS_SUCCESS && code != 0) ThrowOSError(QX_HERE, code, what);
    };
    std::vector<LUID> logons;
    const NTSTATUS status = LsaEnumerateLogonSessions(&logons);
    if (LsaNtStatusToWinError(status) == ERROR_SHUTDOWN_IN_PROGRESS) return;
    check(status, u"LsaEnumerateLogonSessions");
    for (const LUID& luid : logons) {
        SECURITY_LOGON_SESSION_DATA data;
        const NTSTATUS got = LsaGetLogonSessionData(luid, &data);
        // A logon session that ended since the list was made is no error.
        if (got == STATUS_NO_SUCH_LOGON_SESSION) continue;
        check(got, u"LsaGetLogonSessionData");
        if (data.LogonType != kInteractiveLogon && data.LogonType != kRemoteInteractiveLogon &&
            data.LogonType != kCachedInteractiveLogon)
            continue;
        auto it = m_sessions.find(static_cast<std::int32_t>(data.Session));
        if (it == m_sessions.end() || !it->second.HasUser()) continue;
        CSessionData& record = it->second;
        record.SetStale(false);
        const bool differs = record.GetUserName() != data.UserName ||
                             (record.GetUserName() == data.UserName && record.GetDomainName() != data.LogonDomain);
        // A record that has no user's name yet takes the first one LSA gives.
        if (differs && (record.GetUserName().empty() || record.GetLogonTime() < data.LogonTime)) {
            Log(qxlog::Info(),
                u"Change user for session ID={0:%u}. Old Domain={1:%s} User={2:%s}.  New Domain={3:%s} User={4:%s}.",
                static_cast<std::uint32_t>(record.GetSessionId()), record.GetDomainName(), record.GetUserName(),
                data.LogonDomain, data.UserName);
            const std::int32_t id = record.GetSessionId();
            const std::int32_t state = record.GetState();
            // Another user in the session is a log-on; a first name is the
            // session's own, found late.
            const bool anotherUser = !record.GetUserName().empty();
            record.Reset(Now());
            record.SetSessionId(id);
            record.SetState(state, Now());
            record.SetUserName(data.UserName);
            record.SetDomainName(data.LogonDomain);
            record.SetLogonTime(data.LogonTime);
            m_noAgentLogged.erase(id);
            if (anotherUser && state == WTSActive && m_usersState != 0) ++m_logonsFound;
        }
    }
}

void CSessionMap::PingAgents()
{
    std::vector<CSessionData> copies;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, record] : m_sessions) {
            if (record.HasUser() && record.GetAgent() != nullptr) copies.push_back(record);
        }
    }
    // Side by side, as the launches: a refresh (which every registration and
    // status call waits for) costs about one agent's answer, not one per agent.
    SideBySide(
        copies.size(), {},
        [&](std::size_t i) {
            const CSessionData& copy = copies[i];
            const HRESULT hr = copy.GetAgent()->Ping();
            if (SUCCEEDED(hr)) return;
            {
                std::lock_guard lock(m_mutex);
                auto it = m_sessions.find(copy.GetSessionId());
                // A session whose user logged off meanwhile took its agent along: no error.
                if (it == m_sessions.end() && m_ended.contains(copy.GetSessionId())) return;
                // A record that meanwhile got another agent keeps it.
                if (it != m_sessions.end() && it->second.GetAgent() == copy.GetAgent())
                    it->second.SetAgent(nullptr, -1, Now());
            }
            LogHResult(QX_HERE, hr, u"Error when calling Ping on KestrovaSession.");
        },
        u"ping KestrovaSession.exe");
}

std::optional<uid_t> CSessionMap::UidOfRecordLocked(const CSessionData& record) const
{
    auto it = m_launchInfo.find(record.GetSessionId());
    if (it != m_launchInfo.end()) return it->second.uid;
    return AccountUid(record.GetUserName());
}

std::vector<CSessionMap::Launch> CSessionMap::PlanLaunchesLocked()
{
    std::vector<Launch> launches;
    const std::int64_t now = Now();
    for (auto& [id, record] : m_sessions) {
        if (!record.HasUser() || record.GetAgent() != nullptr) continue;
        if (now - record.GetLastLaunchAttempt() <= plat::ScheduledSeconds(kLaunchSpacingSeconds)) continue;
        const std::optional<uid_t> uid = UidOfRecordLocked(record);
        if (!uid || (m_serviceUid != 0 && *uid != m_serviceUid)) {
            // Never an agent as the service's user for another: said once per session.
            if (m_noAgentLogged.insert(id).second) {
                Log(qxlog::Warn(),
                    !uid ? u"The session's user has no account here; no KestrovaSession is started for it.  {0:%s}"
                         : u"The service runs as another user and cannot start KestrovaSession for this session.  {0:%s}",
                    record.ToString());
            }
            continue;
        }
        const bool relaunch = record.GetLastLaunchAttempt() != 0;
        record.SetLastLaunchAttempt(now);
        SessionRecord session;
        if (auto it = m_launchInfo.find(id); it != m_launchInfo.end()) session = it->second;
        session.sessionId = static_cast<DWORD>(id);
        launches.push_back({id, session, *uid, record, relaunch});
    }
    return launches;
}

DWORD CSessionMap::RunLaunch(const Launch& launch)
{
    DWORD pid = 0;
    ISessionAgentLauncher* launcher = m_launcher.load();
    const DWORD rc = launcher != nullptr ? launcher->Launch(launch.session, launch.uid, &pid) : ERROR_NOT_SUPPORTED;
    if (rc == ERROR_SUCCESS) {
        Log(qxlog::Info(), u"Successfully restarted KestrovaSession  {0:%s}", launch.record.ToString());
        return rc;
    }
    if (rc == ERROR_ALREADY_EXISTS) {
        if (pid != 0) {
            Log(qxlog::Info(),
                u"KestrovaSession (Process ID={0:%u}) already runs in this session; it was asked to register again.  {1:%s}",
                static_cast<std::uint32_t>(pid), launch.record.ToString());
        } else {
            Log(qxlog::Info(), u"KestrovaSession already runs in this session; it was asked to register again.  {0:%s}",
                launch.record.ToString());
        }
        return rc;
    }
    try {
        ThrowOSError(QX_HERE, rc, u"Failed to launch KestrovaSession.exe.");
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Failed to launch KestrovaSession.exe.  {0:%s}", launch.record.ToString());
    }
    return rc;
}

void CSessionMap::SideBySide(std::size_t count, std::stop_token stop, const std::function<void(std::size_t)>& work,
                             const char16_t* what)
{
    if (count == 1) {
        if (!stop.stop_requested()) work(0);
        return;
    }
    std::atomic<std::size_t> next{0};
    auto take = [&] {
        for (std::size_t i; !stop.stop_requested() && (i = next.fetch_add(1)) < count;) work(i);
    };
    std::vector<std::jthread> workers;
    try {
        for (std::size_t n = std::min(count, kLaunchesAtOnce); workers.size() < n;) workers.emplace_back(take);
    } catch (const std::system_error& e) {
        // Fewer threads than meant: those there take the rest.
        LogCaughtException(QX_HERE, &e, u"Could not start every thread to {0:%s}.", std::u16string(what));
        if (workers.empty()) take();
    }
}

std::vector<DWORD> CSessionMap::RunLaunches(const std::vector<Launch>& launches, std::stop_token stop)
{
    std::vector<DWORD> results(launches.size(), ERROR_CANCELLED);
    SideBySide(
        launches.size(), stop,
        [&](std::size_t i) {
            try {
                results[i] = RunLaunch(launches[i]);
            } catch (const std::exception& e) {
                LogCaughtException(QX_HERE, &e, u"Failed to launch KestrovaSession.exe.  {0:%s}", launches[i].record.ToString());
                results[i] = ERROR_GEN_FAILURE;
            }
        },
        u"launch KestrovaSession.exe");
    return results;
}

std::vector<CExceptionRecord> CSessionMap::RelaunchExceptions(const std::vector<Launch>& launches,
                                                              const std::vector<DWORD>& results)
{
    std::vector<CExceptionRecord> exceptions;
    for (std::size_t i = 0; i < launches.size(); ++i) {
        // Asking an agent that runs already to register is no relaunch, nor is
        // a launch the service's stop left out.
        if (results[i] != ERROR_ALREADY_EXISTS && results[i] != ERROR_CANCELLED && launches[i].relaunch)
            exceptions.push_back(MakeExceptionRecord(ExcSessionAgentRelaunched, launches[i].record.GetAccount(), u""));
    }
    return exceptions;
}

void CSessionMap::LaunchBehind(std::vector<Launch> launches)
{
    std::lock_guard lock(m_behindMutex);
    // One batch at a time: the one before ends first (only a start leaves any).
    if (m_behind.joinable()) m_behind.join();
    auto batch = std::make_shared<const std::vector<Launch>>(std::move(launches));
    auto run = [this](std::stop_token stop, std::shared_ptr<const std::vector<Launch>> launched) {
        qxlog::CServiceWork work;
        try {
            std::vector<CExceptionRecord> exceptions = RelaunchExceptions(*launched, RunLaunches(*launched, stop));
            if (ISessionMapEvents* events = m_events.load())
                for (auto& exception : exceptions) events->SaveException(std::move(exception));
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"There was an unexpected error updating the session list");
        }
    };
    try {
        m_behind = std::jthread(run, batch);
    } catch (const std::system_error& e) {
        // No thread for them: the refresh waits for them as any other does.
        LogCaughtException(QX_HERE, &e, u"Could not start every thread to launch KestrovaSession.exe.");
        run(std::stop_token{}, batch);
    }
}

void CSessionMap::EndLaunchesBehind()
{
    std::lock_guard lock(m_behindMutex);
    if (!m_behind.joinable()) return;
    m_behind.request_stop();
    if (m_launchesStopping) m_launchesStopping();
    m_behind.join();
}

bool CSessionMap::HaveUserSession() const
{
    std::lock_guard lock(m_mutex);
    return std::any_of(m_sessions.begin(), m_sessions.end(), [](const auto& s) { return s.second.HasUser(); });
}

bool CSessionMap::LockedElsewhere() const
{
    std::unique_lock lock(m_mutex, std::try_to_lock);
    return !lock.owns_lock();
}

CSessionData CSessionMap::GetSession(std::int32_t sessionId) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(sessionId);
    if (it == m_sessions.end()) ThrowSanityFailure(QX_HERE, u"Invalid session ID ={0:%i}", sessionId);
    return it->second;
}

std::vector<CSessionData> CSessionMap::GetSessions() const
{
    std::lock_guard lock(m_mutex);
    std::vector<CSessionData> out;
    for (const auto& [id, record] : m_sessions) out.push_back(record);
    return out;
}

void CSessionMap::SetKestrovaSessionData(std::int32_t sessionId, const std::u16string&, const std::u16string&,
                                         IKestrovaQXSession* agent, DWORD processId)
{
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(sessionId);
    if (it == m_sessions.end()) {
        Log(qxlog::Error(),
            u"Passed a kestrova session interface with an invalid session ID (Session ID={0:%i}, Process ID={1:%u}).",
            sessionId, static_cast<std::uint32_t>(processId));
        return;
    }
    it->second.SetAgent(agent, static_cast<std::int32_t>(processId), Now());
    // An agent may register again at will: its lines are bounded per session.
    LogShared(qxlog::LineShare::CallerInSession(sessionId), qxlog::Info(),
              u"Received a callback interface from KestrovaSession.exe  {0:%s}", it->second.ToString());
}

void CSessionMap::OnUserLogin(const std::u16string& user, const std::u16string& domain)
{
    std::lock_guard lock(m_mutex);
    if (!m_tsUnavailable) return;
    auto it = m_sessions.find(0);
    if (it == m_sessions.end()) {
        it = m_sessions.emplace(0, CSessionData(Now())).first;
        it->second.SetSessionId(0);
    }
    it->second.SetState(WTSActive, Now());
    it->second.SetUserName(user);
    it->second.SetDomainName(domain);
    Log(qxlog::Info(), u"Received user data for session.  {0:%s}", it->second.ToString());
}

void CSessionMap::EndSession(std::int32_t sessionId)
{
    CSessionData gone; // its agent's reference goes after the lock
    {
        std::lock_guard lock(m_mutex);
        // Without a session list the console's record follows the notices.
        if (m_tsUnavailable) return;
        auto it = m_sessions.find(sessionId);
        if (it == m_sessions.end() || !it->second.HasUser()) return;
        SessionRecord listed;
        if (auto info = m_launchInfo.find(sessionId); info != m_launchInfo.end()) {
            listed = info->second;
        } else {
            listed.userName = it->second.GetUserName();
            listed.uid = UidOfRecordLocked(it->second);
        }
        Log(qxlog::Info(), u"The session's user logged off; it leaves the list.  {0:%s}", it->second.ToString());
        gone = it->second;
        m_sessions.erase(it);
        m_launchInfo.erase(sessionId);
        m_noAgentLogged.erase(sessionId);
        m_ended[sessionId] = std::move(listed);
    }
}

void CSessionMap::OnUserLogout(const std::u16string&, const std::u16string&)
{
    std::lock_guard lock(m_mutex);
    if (!m_tsUnavailable) return;
    if (auto it = m_sessions.find(0); it != m_sessions.end()) it->second.SetState(WTSConnected, Now());
}

void CSessionMap::NotifyEachSession(INotifySession& notification)
{
    qxlog::CServiceWork work;
    bool refresh = false;
    {
        std::lock_guard lock(m_mutex);
        refresh = !m_shuttingDown;
    }
    if (refresh) UpdateSessionList();
    std::vector<CSessionData> copies;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [id, record] : m_sessions) {
            if (record.GetState() != WTSConnected) copies.push_back(record);
        }
    }
    const std::u16string name = notification.GetName();
    int addressed = 0, notified = 0;
    for (const CSessionData& record : copies) {
        ++addressed;
        if (record.GetAgent() == nullptr) {
            Log(qxlog::Error(),
                u"Have no interface to notify KestrovaSession instance of {0:%s} (Session ID={1:%i}, Domain={2:%s}, User={3:%s})",
                name, record.GetSessionId(), record.GetDomainName(), record.GetUserName());
            continue;
        }
        const HRESULT hr = notification.NotifySession(record);
        if (FAILED(hr)) {
            Log(qxlog::Error(),
                u"Failed to notify KestrovaSession instance of {0:%s} (Session ID={1:%i}, Domain={2:%s}, User={3:%s}, HR=0x{4:%x})",
                name, record.GetSessionId(), record.GetDomainName(), record.GetUserName(), static_cast<std::uint32_t>(hr));
            continue;
        }
        ++notified;
    }
    if (addressed > 0 && addressed == notified) {
        Log(qxlog::Info(),
            u"Successfully notified all KestrovaSession instances of {0:%s} (successfully notified {1:%i} sessions)", name,
            notified);
    }
}

void CSessionMap::NotifyShowTBNI(bool show)
{
    CShowTBNINotification notification(show);
    NotifyEachSession(notification);
}

void CSessionMap::NotifyDocumentScriptConfiguration(IUnknown* collection)
{
    CScriptConfigurationNotification notification(collection);
    NotifyEachSession(notification);
}

void CSessionMap::CloseAllSessions()
{
    Log(qxlog::Info(), u"Closing all KestrovaSession.exe instances.");
    CQuitNotification notification;
    NotifyEachSession(notification);
}

HRESULT CSessionMap::RequestSessionWakeSetting(const CWakeUpSettings& settings, std::set<std::u16string>& deviceIds)
{
    CWakeSettingsNotification notification(settings, deviceIds);
    NotifyEachSession(notification);
    return notification.Result();
}

void CSessionMap::Cleanup()
{
    {
        std::lock_guard lock(m_mutex);
        m_shuttingDown = true;
    }
    Log(qxlog::Info(), u"Performing cleanup for the session map.");
    EndLaunchesBehind();
    // An emptying under way ends; what is left aside waits for the next start.
    m_sweeper.Stop();
    NotifyShowTBNI(false);
    CloseAllSessions();
    Clear();
}

void CSessionMap::Clear()
{
    std::map<std::int32_t, CSessionData> gone;
    std::lock_guard lock(m_mutex);
    gone.swap(m_sessions);
    m_launchInfo.clear();
}

void CSessionMap::SetCollaborators(ISessionMapEvents* events, ISessionAgentLauncher* launcher)
{
    m_events = events;
    m_launcher = launcher;
}

bool CSessionMap::TerminalServicesUnavailable() const
{
    std::lock_guard lock(m_mutex);
    return m_tsUnavailable;
}

bool CSessionMap::SessionOfProcess(pid_t pid, DWORD* sessionId) const
{
    DWORD id = 0;
    if (pid <= 0 || !plat::sec::ProcessIdToSessionId(static_cast<DWORD>(pid), &id)) return false;
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(static_cast<std::int32_t>(id));
    if (it == m_sessions.end() || !it->second.HasUser()) return false;
    if (sessionId) *sessionId = id;
    return true;
}

bool CSessionMap::UserOfSession(DWORD sessionId, uid_t* uid) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(static_cast<std::int32_t>(sessionId));
    if (it == m_sessions.end() || !it->second.HasUser()) return false;
    const auto found = UidOfRecordLocked(it->second);
    if (!found) return false;
    if (uid) *uid = *found;
    return true;
}

bool CSessionMap::AgentOfSession(DWORD sessionId, pid_t* pid) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(static_cast<std::int32_t>(sessionId));
    if (it == m_sessions.end() || it->second.GetAgent() == nullptr || it->second.GetAgentProcessId() <= 0) return false;
    if (pid) *pid = static_cast<pid_t>(it->second.GetAgentProcessId());
    return true;
}

bool CSessionMap::HasSession(uid_t uid) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& [id, record] : m_sessions) {
        if (!record.HasUser()) continue;
        if (auto found = UidOfRecordLocked(record); found && *found == uid) return true;
    }
    return false;
}
