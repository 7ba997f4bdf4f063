#include "platform/identity/ProcessTable.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <utility>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/identity/CheckedRead.h"
#include "platform/identity/LaunchRecord.h"
#include "platform/identity/LogindRecord.h"
#include "platform/identity/Security.h"
#include "platform/stateroot/StateRoot.h"

namespace plat::sec {

// ---- fake ------------------------------------------------------------------------

FakeProcessTable::FakeProcessTable()
{
    AddProcess(GetCurrentProcessId(), u"kestrovaqx", MakeLocalSystemToken());
}

void FakeProcessTable::AddProcess(DWORD pid, std::u16string imageName, TokenInfo token, DWORD openError,
                                  DWORD tokenOpenError)
{
    ProcessRecord record;
    record.pid = pid;
    record.imageName = std::move(imageName);
    record.sessionId = token.sessionId;
    record.token = std::make_shared<TokenObject>(std::move(token));
    record.openError = openError;
    record.tokenOpenError = tokenOpenError;
    std::lock_guard lock(m_mutex);
    auto it = std::find_if(m_processes.begin(), m_processes.end(), [pid](const auto& p) { return p.pid == pid; });
    if (it != m_processes.end())
        *it = std::move(record);
    else
        m_processes.push_back(std::move(record));
}

void FakeProcessTable::SetImagePath(DWORD pid, std::u16string imagePath)
{
    std::lock_guard lock(m_mutex);
    for (auto& p : m_processes) {
        if (p.pid == pid) p.imagePath = imagePath;
    }
}

void FakeProcessTable::RemoveProcess(DWORD pid)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_processes, [pid](const auto& p) { return p.pid == pid; });
}

void FakeProcessTable::SetActiveConsoleSession(DWORD sessionId)
{
    std::lock_guard lock(m_mutex);
    m_console = sessionId;
}

std::optional<TokenInfo> FakeProcessTable::TokenOf(DWORD pid) const
{
    auto record = Find(pid);
    if (!record) return std::nullopt;
    return record->token->Snapshot();
}

std::vector<DWORD> FakeProcessTable::ProcessIds() const
{
    std::lock_guard lock(m_mutex);
    std::vector<DWORD> ids;
    for (const auto& p : m_processes) ids.push_back(p.pid);
    return ids;
}

std::optional<ProcessRecord> FakeProcessTable::Find(DWORD pid) const
{
    std::lock_guard lock(m_mutex);
    for (const auto& p : m_processes) {
        if (p.pid == pid) return p;
    }
    return std::nullopt;
}

DWORD FakeProcessTable::ActiveConsoleSessionId() const
{
    std::lock_guard lock(m_mutex);
    return m_console;
}

// ---- /proc -----------------------------------------------------------------------

namespace {

bool ReadFile(const std::string& path, std::string& out) { return detail::ReadSmallFile(path, &out) == ERROR_SUCCESS; }

// A decimal 32-bit value of a whole text (blanks and a newline around it allowed).
std::optional<std::uint32_t> ParseU32(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

using logind::FieldOf;
using logind::IsSessionName;

std::u16string UserNameOf(std::uint32_t uid)
{
    struct passwd pw {};
    struct passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &result) == 0 && result != nullptr)
        return Utf8ToUtf16(pw.pw_name);
    return Utf8ToUtf16(std::to_string(uid));
}

// Where the process's exe link leads; empty when it cannot be read. The kernel
// marks a program whose file was removed (or replaced, as an upgrade does) with
// " (deleted)"; the process still runs what it started from that path, so the
// path is kept without the mark. A file that really has such a name is still
// there and keeps it.
std::string ImagePathOf(const std::string& base)
{
    const std::string link = base + "/exe";
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        struct stat st {};
        if (::stat(link.c_str(), &st) != 0 || st.st_nlink == 0) path.resize(path.size() - kDeleted.size());
    }
    return path;
}

constexpr std::uint32_t kNoAuditSession = 0xFFFFFFFFu;

// What a process's status file says of it: its short name, real uid and parent.
struct StatusFields {
    std::string name;
    std::optional<std::uint32_t> uid;
    std::uint32_t parent = 0;
};

std::optional<StatusFields> ReadStatus(const std::string& base)
{
    std::string status;
    if (!ReadFile(base + "/status", status)) return std::nullopt;
    StatusFields fields;
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Name:", 0) == 0) {
            fields.name = line.substr(5);
            fields.name.erase(0, fields.name.find_first_not_of(" \t"));
        } else if (line.rfind("Uid:", 0) == 0) {
            std::istringstream values(line.substr(4));
            std::string real;
            values >> real;
            fields.uid = ParseU32(real);
        } else if (line.rfind("PPid:", 0) == 0) {
            std::string text = line.substr(5);
            text.erase(0, text.find_first_not_of(" \t"));
            fields.parent = ParseU32(text).value_or(0);
        }
    }
    if (!fields.uid) return std::nullopt;
    return fields;
}

std::string AuditSessionText(const std::string& base)
{
    std::string text;
    if (!ReadFile(base + "/sessionid", text)) return {};
    return text;
}

// A line of parents deeper than this is no program an agent started.
constexpr int kMaxLaunchedLine = 32;

// The session the launcher recorded for the process or, as a Windows process
// runs in its creator's session, for the nearest parent up its line that is of
// the same user and in the same audit session (what a session's agent starts:
// the notification-area program, a script's helper). A parent of another user
// (the service, a login) or of another audit session ends the line.
std::optional<DWORD> LaunchedSessionOfLine(DWORD pid, const StatusFields& status, const std::string& procRoot)
{
    if (auto launched = LaunchedSessionOf(pid, procRoot)) return launched;
    const std::string audit = AuditSessionText(procRoot + "/" + std::to_string(pid));
    std::uint32_t parent = status.parent;
    for (int depth = 0; depth < kMaxLaunchedLine && parent > 1; ++depth) {
        const std::string base = procRoot + "/" + std::to_string(parent);
        const auto fields = ReadStatus(base);
        if (!fields || fields->uid != status.uid || AuditSessionText(base) != audit) return std::nullopt;
        if (auto launched = LaunchedSessionOf(parent, procRoot)) return launched;
        parent = fields->parent;
    }
    return std::nullopt;
}

// ---- which state root's machine a process belongs to ---------------------------------

// A state root as two processes' roots are compared: the folder's identity when it
// exists, and its absolute path made lexically normal.
struct RootFolder {
    std::string path;
    std::optional<std::pair<dev_t, ino_t>> id;
};

std::string NormalPath(const std::string& absolute)
{
    std::string normal = std::filesystem::path(absolute).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

// Only looked at: whatever a link there leads to is never written through.
std::optional<std::pair<dev_t, ino_t>> FolderId(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

bool SameRoot(const RootFolder& a, const RootFolder& b)
{
    if (a.id && b.id) return *a.id == *b.id;
    return a.path == b.path;
}

RootFolder OwnRoot(const std::optional<std::string>& given)
{
    std::string root = given ? *given : plat::StateRoot();
    if (root.empty() || root.front() != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) != nullptr) root = std::string(cwd) + "/" + root;
    }
    return {NormalPath(root), FolderId(root)};
}

constexpr std::string_view kRootVariable = "KESTROVA_ROOT=";

// KESTROVA_ROOT as getenv gives it to the process (its first entry of the
// NUL-separated environment); nullopt without it, with an empty value (the
// process's root is then its default, as without the variable), or when the
// environment cannot be read whole.
std::optional<std::string> RootVariableOf(const std::string& base)
{
    std::string environment;
    if (!ReadFile(base + "/environ", environment)) return std::nullopt;
    std::string_view rest = environment;
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        if (entry.starts_with(kRootVariable)) {
            const std::string_view value = entry.substr(kRootVariable.size());
            if (value.empty()) return std::nullopt;
            return std::string(value);
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// The state root the process's environment names; nullopt when it names none or
// a relative one whose base, the process's working folder, cannot be read.
std::optional<RootFolder> RootNamedBy(const std::string& base)
{
    const auto value = RootVariableOf(base);
    if (!value) return std::nullopt;
    if (value->front() == '/') return RootFolder{NormalPath(*value), FolderId(*value)};
    // Through the cwd link: the folder the process itself is in, wherever a
    // mount or a removal has left its path.
    const std::string link = base + "/cwd";
    std::vector<char> buffer(PATH_MAX);
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    const std::string cwd(buffer.data(), static_cast<std::size_t>(n));
    return RootFolder{NormalPath(cwd + "/" + *value), FolderId(link + "/" + *value)};
}

} // namespace

std::u16string LocalDomainName()
{
    struct utsname u {};
    if (::uname(&u) != 0) return u"LOCALHOST";
    std::string host = u.nodename;
    host = host.substr(0, host.find('.'));
    if (host.empty()) return u"LOCALHOST";
    return ToUpperCopy(Utf8ToUtf16(host));
}

ProcProcessTable::ProcProcessTable(std::string procRoot, std::string logindRoot, std::optional<std::string> stateRoot)
    : m_procRoot(std::move(procRoot)), m_logindRoot(std::move(logindRoot)), m_stateRoot(std::move(stateRoot))
{
}

namespace {

bool OfThisMachine(DWORD pid, const std::string& procRoot, const RootFolder& own)
{
    // The environment at this process's start says nothing of where it has
    // pointed its root since (as every test does).
    if (pid == static_cast<DWORD>(::getpid()) && procRoot == "/proc") return true;
    const auto named = RootNamedBy(procRoot + "/" + std::to_string(pid));
    return !named || SameRoot(*named, own);
}

} // namespace

bool NamesStateRoot(DWORD pid, const std::string& stateRoot, const std::string& procRoot)
{
    const auto named = RootNamedBy(procRoot + "/" + std::to_string(pid));
    return named && SameRoot(*named, OwnRoot(stateRoot));
}

std::vector<DWORD> ProcProcessTable::ProcessIds() const
{
    std::vector<DWORD> ids;
    DIR* dir = ::opendir(m_procRoot.c_str());
    if (dir == nullptr) return ids;
    const RootFolder own = OwnRoot(m_stateRoot);
    while (dirent* e = ::readdir(dir)) {
        if (auto pid = ParseU32(e->d_name); pid && *pid != 0 && OfThisMachine(*pid, m_procRoot, own))
            ids.push_back(*pid);
    }
    ::closedir(dir);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::optional<ProcessRecord> ProcProcessTable::Find(DWORD pid) const
{
    const std::string base = m_procRoot + "/" + std::to_string(pid);
    const auto status = ReadStatus(base);
    if (!status || !OfThisMachine(pid, m_procRoot, OwnRoot(m_stateRoot))) return std::nullopt;
    const std::string& name = status->name;
    const std::optional<std::uint32_t> uid = status->uid;

    std::string text;
    std::uint32_t audit = kNoAuditSession;
    if (ReadFile(base + "/sessionid", text)) audit = ParseU32(text).value_or(kNoAuditSession);
    // A session agent descends from the service, outside any login: the launcher
    // recorded the session it started it in, which is also the session of what
    // the agent starts. A process without a record among its forebears takes,
    // for this process itself only, the session its KESTROVA_SESSION names.
    if (auto launched = LaunchedSessionOfLine(pid, *status, m_procRoot)) {
        audit = *launched;
    } else if (pid == static_cast<DWORD>(::getpid()) && m_procRoot == "/proc") {
        if (auto named = SessionNamedByEnvironment()) audit = *named;
    }
    const bool inLoginSession = audit != kNoAuditSession;

    TokenInfo token;
    if (*uid == 0) {
        token = MakeLocalSystemToken();
    } else if (inLoginSession) {
        token = MakeInteractiveUserToken(UnixUserSid(*uid), LocalDomainName(), UserNameOf(*uid), audit, audit);
    } else {
        token = MakeInteractiveUserToken(UnixUserSid(*uid), LocalDomainName(), UserNameOf(*uid), 0, 0);
        std::erase_if(token.groups, [](const SidAndAttributes& g) {
            return g.sid == LocalSid() || g.sid == InteractiveSid() || IsLogonSid(g.sid);
        });
    }
    if (*uid == 0 && inLoginSession) {
        // root at a console: an interactive administrator.
        token.groups.push_back({LocalSid(), SE_GROUP_MANDATORY | SE_GROUP_ENABLED});
        token.groups.push_back({InteractiveSid(), SE_GROUP_MANDATORY | SE_GROUP_ENABLED});
        token.groups.push_back({LogonSid(0, audit), SE_GROUP_MANDATORY | SE_GROUP_ENABLED | SE_GROUP_LOGON_ID});
    }
    token.sessionId = inLoginSession ? audit : 0;

    ProcessRecord record;
    record.pid = pid;
    const std::string path = ImagePathOf(base);
    record.imagePath = Utf8ToUtf16(path);
    record.imageName = Utf8ToUtf16(path.empty() ? name : path.substr(path.rfind('/') + 1));
    record.sessionId = token.sessionId;
    record.token = std::make_shared<TokenObject>(std::move(token));
    return record;
}

DWORD ProcProcessTable::ActiveConsoleSessionId() const
{
    std::string seat;
    if (!ReadFile(m_logindRoot + "/seats/seat0", seat)) return kNoConsoleSession;
    const auto active = FieldOf(seat, "ACTIVE");
    if (!active || !IsSessionName(*active)) return kNoConsoleSession;
    std::string session;
    if (!ReadFile(m_logindRoot + "/sessions/" + *active, session)) return kNoConsoleSession;
    // A greeter or a lock screen holds the console while nobody is logged on.
    if (FieldOf(session, "CLASS").value_or("user") != "user") return kNoConsoleSession;
    const auto audit = FieldOf(session, "AUDIT");
    if (!audit) return kNoConsoleSession;
    const auto id = ParseU32(*audit);
    if (!id || *id == kNoAuditSession || *id == 0) return kNoConsoleSession;
    return *id;
}

// ---- the process-wide table ---------------------------------------------------------

namespace {
std::mutex g_tableMutex;
std::shared_ptr<IProcessTable> g_table;
} // namespace

std::shared_ptr<IProcessTable> GetProcessTable()
{
    std::lock_guard lock(g_tableMutex);
    if (!g_table) g_table = std::make_shared<FakeProcessTable>();
    return g_table;
}

void SetProcessTable(std::shared_ptr<IProcessTable> table)
{
    std::shared_ptr<IProcessTable> old;
    std::lock_guard lock(g_tableMutex);
    old = std::move(g_table);
    g_table = table ? std::move(table) : std::make_shared<FakeProcessTable>();
}

} // namespace plat::sec
