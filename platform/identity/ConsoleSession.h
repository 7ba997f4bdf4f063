#pragma once
// The console session of a simulated machine, for tests and the demo: who is
// logged on at the console is kept in $KESTROVA_ROOT/sessions/console.txt, which
// `kplat session logon <user>` and `kplat session logoff` write and `kplat session
// clear` removes. While the file exists the state root's console is the machine's
// console: the user's session is one process (kSimulatedSessionProcessId) in
// session kSimulatedConsoleSessionId, and the machine's own logins do not count.
//
// The file, replaced whole at each change:
//     KestrovaConsoleSession<TAB>1
//     User<TAB><name>            (only while somebody is logged on)
//     Locked<TAB>1               (only while that session is locked)
//     Disconnected<TAB>1         (only while its user is disconnected)
//     Logon<TAB><seconds>        (when that user logged on, Unix seconds)
//     LogonId<TAB><hex digits>   (that logon's mark, 1 to 16 digits, not all 0)
//     Display<TAB><X display>    (the session's display, ":0", when it has one)
//     Bus<TAB><address>          (its DBUS_SESSION_BUS_ADDRESS, when it has one)
//     Runtime<TAB><folder>       (its XDG_RUNTIME_DIR, when it has one)
// The lines after User may come in any order, each at most once. The file is
// readable by all: none of the three is a secret (the display and the bus check
// their own clients).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/UniqueFd.h"
#include "platform/identity/ProcessTable.h"

namespace plat::sec {

// Above every Linux process id (PID_MAX_LIMIT is 2^22), so never a real process's.
inline constexpr DWORD kSimulatedSessionProcessId = 0x00400000u;
// Far above the audit session ids the kernel hands out (one per login since boot).
inline constexpr DWORD kSimulatedConsoleSessionId = 0x40000000u;

struct SimulatedConsole {
    std::u16string userName; // empty: nobody is logged on
    bool locked = false;     // the user's session is locked (LockWorkStation); kept only with a user
    bool disconnected = false; // the user's session has no terminal (kept only with a user)
    std::int64_t logonTime = 0; // Unix seconds of the user's logon; 0 when not known
    // Tells this logon from the user's next within the same second; 0 when not
    // known (a record written before logons were marked).
    std::uint64_t logonId = 0;
    // What the session's programs are started with (kept only with a user);
    // empty when the session has none.
    std::string display{};
    std::string bus{};
    std::string runtimeDir{};
};

// A value of the session's environment that the record can keep: 1 to 256
// printable ASCII characters without a blank; a runtime folder is also an
// absolute path.
bool IsValidSessionValue(std::string_view value);
bool IsValidRuntimeFolder(std::string_view folder);

std::string SimulatedConsoleFilePath();

// A user name Windows would take: 1 to 256 (UNLEN) characters, none of them a
// control character or a backslash.
bool IsValidConsoleUserName(std::u16string_view name);

// A mark for a new logon: random, never 0.
std::uint64_t NewLogonId();

// nullopt when there is no file (the machine's own sessions apply);
// ERROR_INVALID_DATA for a file that is not a whole record (a value the checks
// above refuse among them).
DWORD ReadSimulatedConsole(std::optional<SimulatedConsole>* console);
// Replaces the file, or removes it for nullopt. ERROR_INVALID_PARAMETER for a
// user name IsValidConsoleUserName refuses, or a value the checks above refuse.
DWORD WriteSimulatedConsole(const std::optional<SimulatedConsole>& console);

// Whether the two records hold the same logon: the same user, logon time and
// mark, or nobody logged on in either (no record counts as nobody). A record
// without a mark (written before logons were marked) matches by name and time.
bool SameConsoleLogon(const std::optional<SimulatedConsole>& a, const std::optional<SimulatedConsole>& b);

// The record's lock ("sessions/console.lock", the machine owner's alone): a
// change that reads the record and then writes it (a logon, a log-off) holds it
// from the read to the write, so that it never writes over a change made
// between the two. Readers need none: the record is replaced whole. Held only
// while the machine's owner does quick work of its own; nobody waits here for a
// user's program.
class ConsoleRecordLock {
public:
    ConsoleRecordLock() = default;
    ConsoleRecordLock(const ConsoleRecordLock&) = delete;
    ConsoleRecordLock& operator=(const ConsoleRecordLock&) = delete;
    // Blocks until held; ERROR_SUCCESS, or why the lock file could not be used.
    DWORD Acquire();

private:
    files::UniqueFd m_fd; // the lock goes with the descriptor
};

// The table a service installs: the machine's processes, with the console the
// state root simulates while it holds a console file (read at every call, so a
// `kplat session` change reaches a running service). A damaged file counts as
// nobody at the console. The simulated user's process comes first in the list;
// its user is a local account of the simulated machine, in LocalDomainName's
// domain, with a SID its name gives.
class MachineProcessTable final : public IProcessTable {
public:
    explicit MachineProcessTable(std::shared_ptr<const IProcessTable> machine = std::make_shared<ProcProcessTable>());
    std::vector<DWORD> ProcessIds() const override;
    std::optional<ProcessRecord> Find(DWORD pid) const override;
    DWORD ActiveConsoleSessionId() const override;

private:
    std::shared_ptr<const IProcessTable> m_machine;
};

} // namespace plat::sec
