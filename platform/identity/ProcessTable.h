#pragma once
// The processes of the machine as the security calls see them: each with its id,
// image name and path, session and token; and the session attached to the physical
// console.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/identity/Token.h"

namespace plat::sec {

// WTSGetActiveConsoleSessionId when no session is attached to the console.
inline constexpr DWORD kNoConsoleSession = 0xFFFFFFFFu;

struct ProcessRecord {
    DWORD pid = 0;
    std::u16string imageName;
    // The full path of the program the process runs; empty when it cannot be read
    // (a kernel thread, or another user's process seen without the right to look).
    std::u16string imagePath;
    DWORD sessionId = 0;
    std::shared_ptr<TokenObject> token;
    // Injected failures (Win32 codes): of OpenProcess, and of OpenProcessToken.
    DWORD openError = 0;
    DWORD tokenOpenError = 0;
};

// The file name of the record's image path (what follows its last '/'); empty
// without a path, where imageName falls back to the process's short name.
inline std::u16string_view ImageFileName(const ProcessRecord& record) noexcept
{
    const std::u16string_view path = record.imagePath;
    const auto slash = path.rfind(u'/');
    return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

class IProcessTable {
public:
    virtual ~IProcessTable() = default;
    // In the order the system lists them.
    virtual std::vector<DWORD> ProcessIds() const = 0;
    virtual std::optional<ProcessRecord> Find(DWORD pid) const = 0;
    virtual DWORD ActiveConsoleSessionId() const = 0;
};

// A table that tests fill. It starts with this process (running as the local system
// account in session 0) and no console session.
class FakeProcessTable final : public IProcessTable {
public:
    FakeProcessTable();

    // Adds (or replaces) a process; its session is the token's. Processes are listed
    // in the order they were added.
    void AddProcess(DWORD pid, std::u16string imageName, TokenInfo token, DWORD openError = 0,
                    DWORD tokenOpenError = 0);
    void SetImagePath(DWORD pid, std::u16string imagePath);
    void RemoveProcess(DWORD pid);
    void SetActiveConsoleSession(DWORD sessionId);
    // The current contents of a process's own token (what adjustments did to it).
    std::optional<TokenInfo> TokenOf(DWORD pid) const;

    std::vector<DWORD> ProcessIds() const override;
    std::optional<ProcessRecord> Find(DWORD pid) const override;
    DWORD ActiveConsoleSessionId() const override;

private:
    mutable std::mutex m_mutex;
    std::vector<ProcessRecord> m_processes;
    DWORD m_console = kNoConsoleSession;
};

// The machine's real processes from /proc: a process's user is its real uid (root
// is the local system account, others S-1-22-1-uid named from the password
// database, in the domain LocalDomainName), its session its audit session
// (/proc/<pid>/sessionid; 0 without one), or for a process the session launcher
// started the session of its launch record (LaunchRecord.h), which is also the
// session of what that process starts (a process of the same user and audit
// session below it, as a Windows process runs in its creator's session), and for
// this process itself without such a record the session its KESTROVA_SESSION
// names; processes of a login session hold the
// Local, Interactive and logon SIDs. The image path is where /proc/<pid>/exe leads
// (without the " (deleted)" the kernel adds once the program's file is gone) and
// the image name its last part; without a path the name is the kernel's name of
// the process.
//
// What does not change while a process runs one program is read once per
// process and kept: the state root its environment names, its audit session,
// its launch record, the session its line gives it when the table first looks
// at it (kept when its parent ends, as a Windows process keeps the session it
// started in), its user's name, and its image path where an exec shows (below).
// Its user and short name are read at each look-up. A process is known by its
// pid, its start time (/proc/<pid>/stat), and its short name and the place of
// its environment (both change when it runs another program; the place shows
// to root and to the process's own user): a reused pid, or a program run in a
// process's place, is read afresh. A listing forgets the processes it no longer
// finds; look-ups alone forget them too once the table holds more than twice
// the processes the last forgetting found, and 64. A walk up a line stops at
// the first forebear whose answer the table has. Safe to use from several
// threads.
//
// The console session is seat0's active session as systemd-logind records it
// (<logindRoot>/seats/seat0, then <logindRoot>/sessions/<name>): the audit session
// of that session when it is a user's. A greeter or lock screen at the console, or
// a session without an audit session (its processes cannot be told), is nobody.
//
// Each state root is a machine of its own, though all share the real one's
// processes: a process whose environment names another state root in
// KESTROVA_ROOT (a relative name against that process's working folder, as it
// resolves it) belongs to that machine and is neither listed nor found here.
// Roots are the same folder when both exist and have one identity (device and
// inode), else when their normal paths are equal. A process without the
// variable, or whose environment cannot be read (another user's, seen by
// anybody but root; one that has ended and is not yet reaped), is this
// machine's, as every process of a real installation is; and so is this
// process itself, whatever its variable was at its start. `stateRoot` is the
// root the table shows; by default this process's (plat::StateRoot(), taken
// afresh at each call, as tests point it elsewhere; what the table keeps of
// launch records is of the root it was read from).
class ProcProcessTable final : public IProcessTable {
public:
    explicit ProcProcessTable(std::string procRoot = "/proc", std::string logindRoot = "/run/systemd",
                              std::optional<std::string> stateRoot = std::nullopt);
    ~ProcProcessTable() override;
    ProcProcessTable(const ProcProcessTable&) = delete;
    ProcProcessTable& operator=(const ProcProcessTable&) = delete;

    std::vector<DWORD> ProcessIds() const override;
    std::optional<ProcessRecord> Find(DWORD pid) const override;
    DWORD ActiveConsoleSessionId() const override;

    // For tests: how many processes the table keeps facts of, and a callback
    // told the path of each file and link it reads of a process (set before
    // the table is shared; it runs on the calling thread, no lock held).
    std::size_t KnownProcessCount() const;
    void ObserveReads(std::function<void(const std::string& path)> observer);

private:
    class Cache;

    std::string m_procRoot;
    std::string m_logindRoot;
    std::optional<std::string> m_stateRoot;
    std::unique_ptr<Cache> m_cache;
};

// The domain of the machine's local accounts: the host name up to its first dot,
// in upper case ("LOCALHOST" when it cannot be had).
std::u16string LocalDomainName();

// The process-wide table (a FakeProcessTable until one is installed).
std::shared_ptr<IProcessTable> GetProcessTable();
// Installs a table for the whole process; nullptr installs a fresh FakeProcessTable.
void SetProcessTable(std::shared_ptr<IProcessTable> table);

// Whether the process's environment names `stateRoot` as its KESTROVA_ROOT
// (compared as the table compares roots): that simulated machine runs it.
bool NamesStateRoot(DWORD pid, const std::string& stateRoot, const std::string& procRoot = "/proc");

} // namespace plat::sec
