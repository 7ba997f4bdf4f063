#pragma once
// The service's list of the machine's user sessions and of the agent
// (KestrovaSession) of each: learnt from the Terminal Services session list,
// the users' names from the LSA logon sessions, the agents from their own
// registration. Every call to all agents goes through NotifyEachSession.
//
// Locking: one re-entrant lock guards the records, but no agent is ever called
// under it, no agent is started under it, and no session's folder is removed
// under it. A gone session's folder is only set aside (a rename); it is emptied
// on the sweeper's own thread, which no caller of the map waits for. A notification copies the records
// (each copy holding its own reference to the agent) under the lock and calls
// the agents after it is released, each call within the remoting layer's
// deadline, so a hung agent delays its own call only. What a call learns (a
// failed ping) is written back only to a record that still holds the same agent.
// The notices to the rest of the service (users logged in or not, a missing
// agent) go out after the lock is released: they take other modules' locks.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/QXLog.h"
#include "kestrovaqx/Store/ExceptionRecord.h"
#include "kestrovaqx/config/WakeUpSettings.h"
#include "kestrovaqx/sessions/SessionData.h"
#include "kestrovaqx/sessions/SessionDirectory.h"
#include "platform/base/Clock.h"
#include "platform/identity/SessionFolder.h"
#include "platform/session/Session.h"

// What the map tells the rest of the service (the start-up's notices and the
// event store); each is called without the map's lock.
class ISessionMapEvents {
public:
    virtual ~ISessionMapEvents() = default;
    virtual void OnUsersLoggedIn() = 0;
    virtual void OnNoUsersLoggedIn() = 0;
    virtual void OnSessionFailure() = 0;
    virtual void SaveException(CExceptionRecord record) = 0;
    // After each look at the sessions: how many have a user, and the uid of
    // each whose user has an account here (what the remoting layer's limits
    // grow with).
    virtual void OnSessionUsers(std::size_t /*sessions*/, const std::vector<uid_t>& /*uids*/) {}
    // A look at the sessions found a user logged on since the look before
    // (a new active session, or a new user in one): a person at the machine.
    virtual void OnSessionLogon() {}
};

// Starts a session's agent as the session's user; the agent registers itself.
class ISessionAgentLauncher {
public:
    virtual ~ISessionAgentLauncher() = default;
    // ERROR_SUCCESS with the agent's process id, else the Win32 code of the failure.
    // ERROR_ALREADY_EXISTS with its process id (0 when the service did not start
    // it): an agent runs in the session already; it was asked to register again
    // and nothing was started. The map calls it from several threads at once.
    virtual DWORD Launch(const plat::wts::SessionRecord& session, uid_t uid, DWORD* pid) = 0;
    // Collects the agents that ended (at each refresh).
    virtual void Reap() {}
};

class CSessionMap final : public ISessionDirectory {
public:
    // Spacing of the launches (a test root's minute and a half:
    // platform/base/ScheduledPeriod.h), and how long a session may lack its agent
    // before it is reported (seconds).
    static constexpr std::int64_t kLaunchSpacingSeconds = 90;
    static constexpr std::int64_t kMissingAgentSeconds = 300;
    // Launches (and pings) a refresh runs together: a launch mostly waits for
    // the launcher process to reach the agent's program, a ping for the agent.
    static constexpr std::size_t kLaunchesAtOnce = 64;

    class INotifySession {
    public:
        virtual ~INotifySession() = default;
        virtual std::u16string GetName() const = 0;
        virtual HRESULT NotifySession(const CSessionData& record) = 0;
    };

    struct Options {
        plat::IClock* clock = nullptr;          // the process-wide clock when null
        ISessionMapEvents* events = nullptr;    // nothing told when null
        ISessionAgentLauncher* launcher = nullptr; // no launch when null
        // Whether an interactive user has a process (the console record when the
        // machine has no session list); CSecurityUtils' answer when empty.
        std::function<bool()> hasInteractiveProcess{};
        // The uid launches run as when the service is not root: only its own.
        uid_t serviceUid = static_cast<uid_t>(-1); // geteuid() when -1
        // Takes a gone session's folder out of its place
        // (plat::sec::RemoveSessionFolder when empty). Never under the map's lock.
        std::function<DWORD(DWORD)> removeSessionFolder{};
        // Has the folders set aside emptied, on a thread that nobody waits for
        // (the map's own SessionFolderSweeper when empty). Called after every
        // refresh: a console's log-off sets its folder aside outside the service.
        std::function<void()> sweepFolders{};
        // Called once the launches a refresh left behind are told to stop, before
        // the stop waits for those under way (a test lets its held launches go).
        std::function<void()> launchesStopping{};
    };

    CSessionMap();
    explicit CSessionMap(Options options);
    ~CSessionMap() override;

    // Whether a refresh waits for the agents it starts, or leaves them starting
    // behind it (the service's start: its end must not wait for every session's
    // agent, whose login notices wait for it).
    enum class Launches { Awaited, Behind };
    // The sessions' agents a refresh starts are started side by side, so its
    // time does not grow with the sessions that lack one (a service's start on
    // a terminal server).
    void UpdateSessionList(Launches launches = Launches::Awaited);
    bool HaveUserSession() const;
    // Whether another thread holds the map's lock at this moment (for tests:
    // what must run outside it).
    bool LockedElsewhere() const;
    // Throws (sanity failure) for an unknown id.
    CSessionData GetSession(std::int32_t sessionId) const;
    std::vector<CSessionData> GetSessions() const;
    void SetKestrovaSessionData(std::int32_t sessionId, const std::u16string& domain, const std::u16string& user,
                                IKestrovaQXSession* agent, DWORD processId);
    void OnUserLogin(const std::u16string& user, const std::u16string& domain);
    void OnUserLogout(const std::u16string& user, const std::u16string& domain);
    // The session's user logged off (its agent said so as the session ends): the
    // record goes now, and the session list's entry for that logon is passed
    // over until the list no longer shows it, so no refresh launches an agent
    // for a session that has ended. A new logon in it (another user, another
    // logon time or mark, or the logon screen between) counts again.
    void EndSession(std::int32_t sessionId);

    void NotifyEachSession(INotifySession& notification);
    void NotifyShowTBNI(bool show);
    void NotifyDocumentScriptConfiguration(IUnknown* collection);
    void CloseAllSessions();
    HRESULT RequestSessionWakeSetting(const CWakeUpSettings& settings, std::set<std::u16string>& deviceIds);
    void Cleanup();
    void Clear();

    bool TerminalServicesUnavailable() const;
    // Installs the notices' receiver and the launcher (before the first refresh).
    void SetCollaborators(ISessionMapEvents* events, ISessionAgentLauncher* launcher);

    // ISessionDirectory
    bool SessionOfProcess(pid_t pid, DWORD* sessionId) const override;
    bool UserOfSession(DWORD sessionId, uid_t* uid) const override;
    bool AgentOfSession(DWORD sessionId, pid_t* pid) const override;
    bool HasSession(uid_t uid) const override;

private:
    struct Launch {
        std::int32_t sessionId;
        plat::wts::SessionRecord session;
        uid_t uid;
        CSessionData record;
        bool relaunch; // a launch was tried for the record before
    };

    std::int64_t Now() const;
    void DoWTSEnumerationLocked();
    void UpdateConsoleRecordLocked();
    void UpdateUserNamesLocked();
    // Sets aside the folders of the sessions that went, as the looks at them
    // found, and has what is aside emptied.
    void RemoveGoneFolders();
    void PingAgents();
    std::vector<Launch> PlanLaunchesLocked();
    // The launcher's answer: ERROR_ALREADY_EXISTS when the session's agent
    // already ran (nothing was launched, it was asked to register).
    DWORD RunLaunch(const Launch& launch);
    // Runs work(i) for each i below count, at most kLaunchesAtOnce together;
    // once the token is set no further one begins. `what` names the work in a
    // line about threads that could not be started.
    void SideBySide(std::size_t count, std::stop_token stop, const std::function<void(std::size_t)>& work,
                    const char16_t* what);
    // Each launch's answer, in the launches' order; at most kLaunchesAtOnce run
    // together. Once the token is set no further launch begins (ERROR_CANCELLED).
    std::vector<DWORD> RunLaunches(const std::vector<Launch>& launches, std::stop_token stop = {});
    // The exceptions the answers leave: one for each agent started again.
    static std::vector<CExceptionRecord> RelaunchExceptions(const std::vector<Launch>& launches,
                                                            const std::vector<DWORD>& results);
    // Runs the launches on a thread of their own; the refresh goes on at once.
    void LaunchBehind(std::vector<Launch> launches);
    // Ends the launches left behind: those not begun are dropped.
    void EndLaunchesBehind();
    std::optional<uid_t> UidOfRecordLocked(const CSessionData& record) const;
    // How many sessions have a user, and the uid of each whose user has an account here.
    void SessionUsersLocked(std::size_t* users, std::vector<uid_t>* uids) const;
    void ChangeStateLocked(CSessionData& record, std::int32_t state);

    plat::IClock& m_clock;
    std::atomic<ISessionMapEvents*> m_events;
    std::atomic<ISessionAgentLauncher*> m_launcher;
    std::function<bool()> m_hasInteractiveProcess;
    uid_t m_serviceUid;
    std::function<DWORD(DWORD)> m_removeSessionFolder;
    std::function<void()> m_sweepFolders;
    std::function<void()> m_launchesStopping;

    mutable std::recursive_mutex m_mutex;
    std::map<std::int32_t, CSessionData> m_sessions;
    // What the last enumeration said of each session (account, display, bus).
    std::map<std::int32_t, plat::wts::SessionRecord> m_launchInfo;
    // Sessions already logged as getting no agent (no account; another user's).
    std::set<std::int32_t> m_noAgentLogged;
    // Sessions whose user logged off while the list may still show them, with
    // what the list said of that logon.
    std::map<std::int32_t, plat::wts::SessionRecord> m_ended;
    // Sessions that went whose folders are yet to be removed (after the lock).
    std::vector<std::int32_t> m_goneFolders;
    bool m_tsUnavailable = false;
    bool m_shuttingDown = false;
    bool m_missingAgentReported = false;
    int m_usersState = 0; // 0 not yet known, 1 nobody, 2 somebody
    // The log-ons found, and how many of them have been told: a refresh that
    // runs beside the one that found a log-on tells it too, if that one has
    // not yet (a duplicate notice is harmless; a look that came back before
    // the notice would let a change in within the idle time of a log-on).
    std::uint64_t m_logonsFound = 0;
    std::uint64_t m_logonsTold = 0;

    // Empties the folders of ended sessions (its thread starts with the first).
    plat::sec::SessionFolderSweeper m_sweeper;

    // The launches a refresh left behind it; last, so it ends before the rest goes.
    std::mutex m_behindMutex;
    std::jthread m_behind;

    QX_CLASS_LOGGER("KestrovaQX.SessionMap")
};
