#pragma once
// The machine's user sessions, as WTSEnumerateSessions and the LSA logon-session
// calls give them to the service. The sessions come from a session source:
// - while the state root simulates a console (ConsoleSession.h), that console
//   alone, in session kSimulatedConsoleSessionId (it hides the machine's own
//   sessions, as MachineProcessTable does): active, or disconnected after
//   `kplat session disconnect`; with nobody logged on it shows the logon screen
//   (WTSConnected). A lock changes no WTS state.
// - else systemd-logind's records (<logindRoot>/sessions/<name>), read as the
//   process table reads them: the graphical sessions (x11, wayland), each under
//   its audit session id, the id its processes carry. active is WTSActive,
//   online WTSDisconnected, a greeter WTSConnected; closing sessions and those
//   without an audit id are left out. Logon type 2, 10 when remote.
// - with neither, ERROR_APP_WRONG_OS: no Terminal Services here.
// A damaged record is skipped and logged (PlatformLog); it never fails the rest.
// Tests install a source of their own (SetSessionSource).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"
#include "platform/files/FileIdentity.h"

namespace plat::wts {

enum WTS_CONNECTSTATE_CLASS : std::int32_t {
    WTSActive = 0,
    WTSConnected = 1,
    WTSConnectQuery = 2,
    WTSShadow = 3,
    WTSDisconnected = 4,
    WTSIdle = 5,
    WTSListen = 6,
    WTSReset = 7,
    WTSDown = 8,
    WTSInit = 9,
};

inline constexpr ULONG kInteractiveLogon = 2;       // Interactive
inline constexpr ULONG kRemoteInteractiveLogon = 10; // RemoteInteractive
inline constexpr ULONG kCachedInteractiveLogon = 11; // CachedInteractive

// One session, with what the launcher needs to start a program in it.
struct SessionRecord {
    DWORD sessionId = 0;
    WTS_CONNECTSTATE_CLASS state = WTSConnected;
    std::u16string userName; // empty: nobody logged on (the logon screen)
    std::u16string domain;   // LocalDomainName for a user's session
    std::optional<uid_t> uid; // the user's account here; none for a name without one
    ULONG logonType = kInteractiveLogon;
    FILETIME logonTime = 0;
    // Tells one logon from the next in the same session where the time alone
    // may not (the simulated console keeps it to the second); 0 when the source
    // gives none.
    std::uint64_t logonId = 0;
    std::string display;      // X display (":0"), empty when none
    std::string waylandDisplay; // Wayland socket name, empty when none
    std::string runtimeDir;   // XDG_RUNTIME_DIR, empty when none
    std::string bus;          // DBUS_SESSION_BUS_ADDRESS, empty when none
};

class ISessionSource {
public:
    virtual ~ISessionSource() = default;
    // ERROR_APP_WRONG_OS when the machine has no sessions to list.
    virtual DWORD Enumerate(std::vector<SessionRecord>* sessions) const = 0;
};

// Where a session's uid finds its account: the account's name, nothing when the
// uid has none (getpwuid_r); and the file whose change says accounts may have
// changed (the password database's files source).
struct AccountLookup {
    std::function<std::optional<std::string>(uid_t)> nameOf;
    std::string database = "/etc/passwd";
};

// The simulated console, else logind's records under logindRoot. The account of
// a session's uid is looked up once and kept while a session of that uid is
// listed and the database file stays the same (same file, size and times): the
// files source reads /etc/passwd from its start at each look-up, so a machine
// of 500 sessions, each of its own user, would read it 500 times at each
// listing. An account changed elsewhere (a directory service) is seen once no
// session of its uid is listed any more, or the file changes. A uid without an
// account is looked up again at each listing.
class MachineSessionSource final : public ISessionSource {
public:
    explicit MachineSessionSource(std::string logindRoot = "/run/systemd", AccountLookup accounts = {});
    DWORD Enumerate(std::vector<SessionRecord>* sessions) const override;

private:
    // The account name of uid, from what is kept or looked up (under m_accountsMutex).
    std::optional<std::string> AccountNameLocked(uid_t uid) const;

    std::string m_logindRoot;
    AccountLookup m_accounts;
    mutable std::mutex m_accountsMutex;
    mutable std::map<uid_t, std::string> m_names;
    // The database file as last seen.
    mutable std::optional<files::FileIdentity> m_database;
};

// A source tests fill; a failure code, when set, is what Enumerate returns.
class FakeSessionSource final : public ISessionSource {
public:
    void Set(std::vector<SessionRecord> sessions, DWORD failure = ERROR_SUCCESS);
    DWORD Enumerate(std::vector<SessionRecord>* sessions) const override;

private:
    mutable std::mutex m_mutex;
    std::vector<SessionRecord> m_sessions;
    DWORD m_failure = ERROR_SUCCESS;
};

// The process-wide source (a MachineSessionSource until another is installed).
std::shared_ptr<const ISessionSource> GetSessionSource();
// nullptr installs a fresh MachineSessionSource.
void SetSessionSource(std::shared_ptr<const ISessionSource> source);

// The one session of that id, when the source lists it.
std::optional<SessionRecord> FindSession(DWORD sessionId);

// ---- Terminal Services ----------------------------------------------------------

struct WTS_SESSION_INFO {
    DWORD SessionId = 0;
    std::u16string pWinStationName;
    WTS_CONNECTSTATE_CLASS State = WTSConnected;
};

// FALSE with the last error set when the source fails (ERROR_APP_WRONG_OS: none).
BOOL WTSEnumerateSessions(std::vector<WTS_SESSION_INFO>* sessions);

// ---- LSA --------------------------------------------------------------------------

using NTSTATUS = std::int32_t;
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_NO_SUCH_LOGON_SESSION = static_cast<NTSTATUS>(0xC000005Fu);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);

struct LUID {
    DWORD LowPart = 0;
    std::int32_t HighPart = 0;
    friend bool operator==(const LUID&, const LUID&) = default;
};

struct SECURITY_LOGON_SESSION_DATA {
    LUID LogonId;
    std::u16string UserName;
    std::u16string LogonDomain;
    ULONG LogonType = 0;
    ULONG Session = 0;
    FILETIME LogonTime = 0;
};

// One logon session per user's session of the source (its LUID is the session id).
NTSTATUS LsaEnumerateLogonSessions(std::vector<LUID>* logonSessions);
// The data of a logon session the last LsaEnumerateLogonSessions of this process
// listed, as it listed it (the source is not read again, so asking for each
// session's data costs one listing in all); any other LUID is looked up afresh.
NTSTATUS LsaGetLogonSessionData(const LUID& logonId, SECURITY_LOGON_SESSION_DATA* data);
ULONG LsaNtStatusToWinError(NTSTATUS status);

} // namespace plat::wts
