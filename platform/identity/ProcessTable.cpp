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
#include <unordered_map>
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

// A decimal value of a whole text (blanks and a newline around it allowed), of
// at most `digits` digits and at most `max`.
std::optional<std::uint64_t> ParseDecimal(std::string_view text, std::size_t digits, std::uint64_t max)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty() || text.size() > digits) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

std::optional<std::uint32_t> ParseU32(std::string_view text)
{
    const auto v = ParseDecimal(text, 10, UINT32_MAX);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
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

constexpr std::uint32_t kNoAuditSession = 0xFFFFFFFFu;

// What a process's status file says of it: its short name and real uid.
struct StatusFields {
    std::string name;
    std::uint32_t uid = 0;
};

std::optional<StatusFields> ParseStatus(std::string_view status)
{
    StatusFields fields;
    bool haveName = false, haveUid = false;
    // The kernel writes the name first and the uids a few lines below it.
    while (!status.empty() && !(haveName && haveUid)) {
        const auto end = status.find('\n');
        std::string_view line = status.substr(0, end);
        status.remove_prefix(end == std::string_view::npos ? status.size() : end + 1);
        if (line.starts_with("Name:")) {
            line.remove_prefix(5);
            const auto first = line.find_first_not_of(" \t");
            fields.name = first == std::string_view::npos ? std::string() : std::string(line.substr(first));
            haveName = true;
        } else if (line.starts_with("Uid:")) {
            // Real, effective, saved and file-system uid: the real one.
            line.remove_prefix(4);
            constexpr std::string_view kBlanks = " \t\v\f\r";
            const auto first = line.find_first_not_of(kBlanks);
            const std::string_view rest = first == std::string_view::npos ? std::string_view() : line.substr(first);
            const auto uid = ParseU32(rest.substr(0, rest.find_first_of(kBlanks)));
            haveUid = uid.has_value();
            fields.uid = uid.value_or(0);
        }
    }
    if (!haveUid) return std::nullopt;
    return fields;
}

// What a process's stat file says of it (proc(5)): its short name, parent and
// start time, and where its environment lies (0 for a reader not let see it).
struct StatFields {
    std::string name;
    std::uint32_t parent = 0;
    std::uint64_t start = 0;
    std::uint64_t environmentStart = 0;
    std::uint64_t environmentEnd = 0;
};

std::optional<StatFields> ParseStat(std::string_view text)
{
    // The name in parentheses may hold blanks and parentheses: the fields start
    // after the last ')', the first of them the third.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    StatFields fields;
    fields.name = std::string(text.substr(open + 1, close - open - 1));
    std::string_view rest = text.substr(close + 1);
    bool haveParent = false, haveStart = false;
    for (int field = 3; field <= 48; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        std::size_t length = 0;
        while (length < rest.size() && rest[length] != ' ' && rest[length] != '\n') ++length;
        const std::string_view value = rest.substr(0, length);
        if (value.empty()) break;
        rest.remove_prefix(length);
        std::optional<std::uint64_t> number;
        if (field == 4 || field == 22 || field == 47 || field == 48) number = ParseDecimal(value, 19, UINT64_MAX);
        if (field == 4 && number && *number <= UINT32_MAX) {
            fields.parent = static_cast<std::uint32_t>(*number);
            haveParent = true;
        } else if (field == 22 && number) {
            fields.start = *number;
            haveStart = true;
        } else if (field == 47) {
            fields.environmentStart = number.value_or(0);
        } else if (field == 48) {
            fields.environmentEnd = number.value_or(0);
        }
    }
    if (!haveParent || !haveStart) return std::nullopt;
    return fields;
}

// A line of parents deeper than this is no program an agent started.
constexpr int kMaxLaunchedLine = 32;

// Look-ups alone forget the ended processes once the table holds this many more
// than twice the processes the last forgetting found.
constexpr std::size_t kForgetSlack = 64;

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
// process's root is then its default, as without the variable).
std::optional<std::string> RootVariableIn(std::string_view environment)
{
    while (!environment.empty()) {
        const auto end = environment.find('\0');
        const std::string_view entry = environment.substr(0, end);
        if (entry.starts_with(kRootVariable)) {
            const std::string_view value = entry.substr(kRootVariable.size());
            if (value.empty()) return std::nullopt;
            return std::string(value);
        }
        if (end == std::string_view::npos) break;
        environment.remove_prefix(end + 1);
    }
    return std::nullopt;
}

// Where a link leads, when that is shorter than PATH_MAX.
std::optional<std::string> ReadLink(const std::string& link)
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

// The state root the process's environment names; nullopt when it names none,
// when the environment cannot be read whole, or for a relative name whose base,
// the process's working folder, cannot be read.
std::optional<RootFolder> RootNamedBy(const std::string& base, const std::function<void(const std::string&)>& observe)
{
    std::string environment;
    const std::string environ = base + "/environ";
    if (observe) observe(environ);
    if (detail::ReadSmallFile(environ, &environment) != ERROR_SUCCESS) return std::nullopt;
    const auto value = RootVariableIn(environment);
    if (!value) return std::nullopt;
    if (value->front() == '/') return RootFolder{NormalPath(*value), FolderId(*value)};
    // Through the cwd link: the folder the process itself is in, wherever a
    // mount or a removal has left its path.
    const std::string link = base + "/cwd";
    if (observe) observe(link);
    const auto cwd = ReadLink(link);
    if (!cwd) return std::nullopt;
    return RootFolder{NormalPath(*cwd + "/" + *value), FolderId(link + "/" + *value)};
}

// What tells one process from another of the same pid (its start time), and one
// program it runs from the next (an exec gives it another short name, mostly,
// and always a new place for its environment where the reader may see it).
struct Identity {
    std::uint64_t start = 0;
    std::string name;
    std::uint64_t environmentStart = 0;
    std::uint64_t environmentEnd = 0;
    bool operator==(const Identity&) const = default;
};

Identity IdentityOf(const StatFields& stat)
{
    return {stat.start, stat.name, stat.environmentStart, stat.environmentEnd};
}

// The session a process's line gave it when the table first looked (its own
// launch record's, or that of the nearest forebear of its user and audit
// session with one); `distance` counts the parents up to that forebear.
struct Line {
    std::optional<DWORD> session;
    int distance = 0;
};

// What the table learnt of a process while it runs one program.
struct Known {
    Identity identity;
    // Once read: the root its environment names, if it names one.
    std::optional<std::optional<RootFolder>> root;
    // Its audit session file's text and its own launch record's session, once read.
    bool sessionRead = false;
    std::string audit;
    std::optional<DWORD> launched;
    // Its real uid as last read, its line's answer, its user's name and that
    // name's uid.
    std::optional<std::uint32_t> uid;
    std::optional<Line> line;
    std::optional<std::uint32_t> nameUid;
    std::u16string userName;
    // Its image path, kept where an exec shows (the place of its environment
    // can be seen): what a process runs changes only with an exec.
    std::optional<std::string> imagePath;
};

} // namespace

// The facts of the processes, by pid, each for the process its identity names.
// Files are read without the lock; two threads that read the same fact at once
// both keep what they read, which is the same.
class ProcProcessTable::Cache {
public:
    explicit Cache(std::string procRoot) : m_procRoot(std::move(procRoot)) {}

    std::function<void(const std::string&)> observe;

    bool Read(const std::string& path, std::string& out) const
    {
        if (observe) observe(path);
        return detail::ReadSmallFile(path, &out) == ERROR_SUCCESS;
    }
    // Its stat or status file.
    bool ReadOf(const std::string& base, std::string_view file, std::string& out) const
    {
        std::string path = base;
        path += '/';
        path += file;
        if (observe) observe(path);
        return detail::ReadProcessFile(path, &out) == ERROR_SUCCESS;
    }

    std::string Base(DWORD pid) const { return m_procRoot + "/" + std::to_string(pid); }

    bool IsThisProcess(DWORD pid) const { return m_procRoot == "/proc" && pid == static_cast<DWORD>(::getpid()); }

    std::optional<StatFields> Stat(const std::string& base) const
    {
        std::string text;
        if (!ReadOf(base, "stat", text)) return std::nullopt;
        return ParseStat(text);
    }

    // Where the process's exe link leads; empty when it cannot be read. The
    // kernel marks a program whose file was removed (or replaced, as an upgrade
    // does) with " (deleted)"; the process still runs what it started from that
    // path, so the path is kept without the mark. A file that really has such a
    // name is still there and keeps it.
    std::string ImagePathOf(const std::string& base) const
    {
        const std::string link = base + "/exe";
        if (observe) observe(link);
        std::string path = ReadLink(link).value_or(std::string());
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
            struct stat st {};
            if (::stat(link.c_str(), &st) != 0 || st.st_nlink == 0) path.resize(path.size() - kDeleted.size());
        }
        return path;
    }

    // A copy of what is known of the process, its entry made afresh when it is
    // not the process known by its pid. `records` is the launch records' folder
    // the caller reads: what was read from another is forgotten.
    Known Remember(DWORD pid, const Identity& identity, const std::string& records)
    {
        bool forget = false;
        Known known;
        {
            std::lock_guard lock(m_mutex);
            if (records != m_records) {
                for (auto& [_, k] : m_known) {
                    k.sessionRead = false;
                    k.launched.reset();
                    k.line.reset();
                }
                m_records = records;
            }
            const std::size_t before = m_known.size();
            known = EntryOf(pid, identity);
            forget = m_known.size() > before && m_known.size() > m_forgetAbove;
        }
        if (forget) Forget(Present().value_or(std::vector<DWORD>()));
        return known;
    }

    // The state root the process names, read once.
    std::optional<RootFolder> RootOf(DWORD pid, const std::string& base, const Identity& identity)
    {
        {
            std::lock_guard lock(m_mutex);
            if (const Known& known = EntryOf(pid, identity); known.root) return *known.root;
        }
        auto root = RootNamedBy(base, observe);
        Update(pid, identity, [&](Known& k) { k.root.emplace(root); });
        return root;
    }

    // Applies the change when the process is still the one of the identity.
    template <class Change>
    void Update(DWORD pid, const Identity& identity, Change change)
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_known.find(pid); it != m_known.end() && it->second.identity == identity) change(it->second);
    }

    // The audit session and the launch record, into `known` and the entry.
    void ReadSession(DWORD pid, const std::string& base, const std::string& records, Known& known)
    {
        std::string audit, record;
        if (!Read(base + "/sessionid", audit)) audit.clear();
        std::optional<DWORD> launched;
        if (Read(records + "/" + std::to_string(pid), record))
            launched = SessionInLaunchRecord(record, known.identity.start);
        known.sessionRead = true;
        known.audit = audit;
        known.launched = launched;
        Update(pid, known.identity, [&](Known& k) {
            if (records != m_records) return;
            k.sessionRead = true;
            k.audit = std::move(audit);
            k.launched = launched;
        });
    }

    // The session the launcher recorded for the process or, as a Windows process
    // runs in its creator's session, for the nearest parent up its line that is
    // of the same user and in the same audit session (what a session's agent
    // starts: the notification-area program, a script's helper). A parent of
    // another user (the service, a login) or of another audit session ends the
    // line. Worked out when the table first looks at the process and kept while
    // it runs, as a Windows process keeps the session it started in (its
    // parent may end). The walk stops at the first forebear whose answer the
    // table has, and leaves the answer with every process it passed.
    std::optional<DWORD> LineSession(DWORD pid, std::uint32_t uid, std::uint32_t parent, const Known& known,
                                     const std::string& records)
    {
        if (known.launched) return known.launched;
        if (known.line) return known.line->session;
        struct Step {
            DWORD pid;
            Identity identity;
        };
        std::vector<Step> steps{{pid, known.identity}};
        // The answer found above the last step, and its distance from that step.
        std::optional<DWORD> session;
        int distance = 0;
        // Whether every step's answer is known: not when the line is too long to
        // see its end. A forebear that cannot be read is ending: nothing is
        // kept, and the walk is made again at the next look-up.
        bool answered = true;
        for (std::uint32_t next = parent; next > 1;) {
            if (steps.size() > static_cast<std::size_t>(kMaxLaunchedLine)) {
                answered = false;
                break;
            }
            const std::string base = Base(next);
            const auto stat = Stat(base);
            if (!stat) return std::nullopt;
            Known forebear = Remember(next, IdentityOf(*stat), records);
            // Its user as the table last read it: read now when it never was.
            if (!forebear.uid) {
                std::string text;
                const auto status = ReadOf(base, "status", text) ? ParseStatus(text) : std::nullopt;
                if (!status) return std::nullopt;
                forebear.uid = status->uid;
                Update(next, forebear.identity, [&](Known& k) { k.uid = status->uid; });
            }
            if (!forebear.sessionRead) ReadSession(next, base, records, forebear);
            if (*forebear.uid != uid || forebear.audit != known.audit) break;
            if (forebear.launched || forebear.line) {
                session = forebear.launched ? forebear.launched : forebear.line->session;
                distance = forebear.launched ? 1 : forebear.line->distance + 1;
                break;
            }
            steps.push_back({next, forebear.identity});
            next = stat->parent;
        }
        // Each step's answer: the one found, unless it lies too far up. Without
        // the line's end in sight, the process looked up has none, and the others
        // are left to their own look-ups.
        const std::size_t last = steps.size() - 1;
        for (std::size_t i = answered ? 0 : last; i <= last; ++i) {
            const std::size_t at = last - i;
            Line line{session, distance + static_cast<int>(i)};
            if (!answered || line.distance > kMaxLaunchedLine) line.session.reset();
            Update(steps[at].pid, steps[at].identity, [&](Known& k) { k.line = line; });
            if (at == 0) return line.session;
        }
        return std::nullopt;
    }

    // The pids /proc lists now, in order; nullopt when it cannot be listed.
    std::optional<std::vector<DWORD>> Present() const
    {
        DIR* dir = ::opendir(m_procRoot.c_str());
        if (dir == nullptr) return std::nullopt;
        std::vector<DWORD> pids;
        while (const dirent* e = ::readdir(dir)) {
            if (auto pid = ParseU32(e->d_name); pid && *pid != 0) pids.push_back(*pid);
        }
        ::closedir(dir);
        std::sort(pids.begin(), pids.end());
        return pids;
    }

    // Forgets the processes whose pid is not among `present` (in order): they
    // ended. A later process of a present pid replaces its entry when it is
    // looked at.
    void Forget(const std::vector<DWORD>& present)
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_known, [&](const auto& entry) {
            return !std::binary_search(present.begin(), present.end(), entry.first);
        });
        m_forgetAbove = 2 * m_known.size() + kForgetSlack;
    }

    std::size_t Count() const
    {
        std::lock_guard lock(m_mutex);
        return m_known.size();
    }

private:
    // The entry of the process, made afresh when it is not the one of that pid
    // known. Under the lock.
    Known& EntryOf(DWORD pid, const Identity& identity)
    {
        auto [it, added] = m_known.try_emplace(pid);
        if (added || it->second.identity != identity) {
            it->second = Known();
            it->second.identity = identity;
        }
        return it->second;
    }

    const std::string m_procRoot;
    mutable std::mutex m_mutex;
    std::unordered_map<DWORD, Known> m_known;
    std::size_t m_forgetAbove = kForgetSlack;
    std::string m_records;
};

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
    : m_procRoot(std::move(procRoot)), m_logindRoot(std::move(logindRoot)), m_stateRoot(std::move(stateRoot)),
      m_cache(std::make_unique<Cache>(m_procRoot))
{
}

ProcProcessTable::~ProcProcessTable() = default;

std::size_t ProcProcessTable::KnownProcessCount() const { return m_cache->Count(); }

void ProcProcessTable::ObserveReads(std::function<void(const std::string& path)> observer)
{
    m_cache->observe = std::move(observer);
}

bool NamesStateRoot(DWORD pid, const std::string& stateRoot, const std::string& procRoot)
{
    const auto named = RootNamedBy(procRoot + "/" + std::to_string(pid), {});
    return named && SameRoot(*named, OwnRoot(stateRoot));
}

std::vector<DWORD> ProcProcessTable::ProcessIds() const
{
    const auto present = m_cache->Present();
    if (!present) return {};
    std::vector<DWORD> ids;
    std::optional<RootFolder> own;
    for (const DWORD pid : *present) {
        // This process's environment at its start says nothing of where it has
        // pointed its root since (as every test does). One that cannot be read
        // (it has just ended) is this machine's, as one whose environment cannot be.
        const std::string base = m_cache->Base(pid);
        const auto stat = m_cache->IsThisProcess(pid) ? std::nullopt : m_cache->Stat(base);
        if (stat) {
            const auto named = m_cache->RootOf(pid, base, IdentityOf(*stat));
            if (named) {
                if (!own) own = OwnRoot(m_stateRoot);
                if (!SameRoot(*named, *own)) continue;
            }
        }
        ids.push_back(pid);
    }
    m_cache->Forget(*present);
    return ids;
}

std::optional<ProcessRecord> ProcProcessTable::Find(DWORD pid) const
{
    Cache& cache = *m_cache;
    const std::string base = cache.Base(pid);
    const auto stat = cache.Stat(base);
    if (!stat) return std::nullopt;
    std::string text;
    const auto status = cache.ReadOf(base, "status", text) ? ParseStatus(text) : std::nullopt;
    if (!status) return std::nullopt;
    const bool self = cache.IsThisProcess(pid);
    const std::string records = StatePath(kLaunchRecordFolder);
    Known known = cache.Remember(pid, IdentityOf(*stat), records);

    // The environment at this process's start says nothing of where it has
    // pointed its root since (as every test does).
    if (!self) {
        if (!known.root) known.root.emplace(cache.RootOf(pid, base, known.identity));
        if (*known.root && !SameRoot(**known.root, OwnRoot(m_stateRoot))) return std::nullopt;
    }
    if (!known.sessionRead) cache.ReadSession(pid, base, records, known);
    const std::uint32_t uid = status->uid;
    std::uint32_t audit = ParseU32(known.audit).value_or(kNoAuditSession);
    // A session agent descends from the service, outside any login: the launcher
    // recorded the session it started it in, which is also the session of what
    // the agent starts. A process without a record among its forebears takes,
    // for this process itself only, the session its KESTROVA_SESSION names.
    if (auto launched = cache.LineSession(pid, uid, stat->parent, known, records)) {
        audit = *launched;
    } else if (self) {
        if (auto named = SessionNamedByEnvironment()) audit = *named;
    }
    const bool inLoginSession = audit != kNoAuditSession;

    // The user's name, kept while the process runs as that user.
    std::u16string userName;
    if (uid != 0) {
        if (known.nameUid == uid) {
            userName = known.userName;
        } else {
            userName = UserNameOf(uid);
        }
    }
    if (known.uid != uid || (uid != 0 && known.nameUid != uid)) {
        cache.Update(pid, known.identity, [&](Known& k) {
            k.uid = uid;
            if (uid != 0) {
                k.nameUid = uid;
                k.userName = userName;
            }
        });
    }

    TokenInfo token;
    if (uid == 0) {
        token = MakeLocalSystemToken();
    } else if (inLoginSession) {
        token = MakeInteractiveUserToken(UnixUserSid(uid), LocalDomainName(), userName, audit, audit);
    } else {
        token = MakeInteractiveUserToken(UnixUserSid(uid), LocalDomainName(), userName, 0, 0);
        std::erase_if(token.groups, [](const SidAndAttributes& g) {
            return g.sid == LocalSid() || g.sid == InteractiveSid() || IsLogonSid(g.sid);
        });
    }
    if (uid == 0 && inLoginSession) {
        // root at a console: an interactive administrator.
        token.groups.push_back({LocalSid(), SE_GROUP_MANDATORY | SE_GROUP_ENABLED});
        token.groups.push_back({InteractiveSid(), SE_GROUP_MANDATORY | SE_GROUP_ENABLED});
        token.groups.push_back({LogonSid(0, audit), SE_GROUP_MANDATORY | SE_GROUP_ENABLED | SE_GROUP_LOGON_ID});
    }
    token.sessionId = inLoginSession ? audit : 0;

    ProcessRecord record;
    record.pid = pid;
    std::string path;
    if (known.imagePath) {
        path = *known.imagePath;
    } else {
        path = cache.ImagePathOf(base);
        if (known.identity.environmentStart != 0)
            cache.Update(pid, known.identity, [&](Known& k) { k.imagePath = path; });
    }
    record.imagePath = Utf8ToUtf16(path);
    record.imageName = Utf8ToUtf16(path.empty() ? status->name : path.substr(path.rfind('/') + 1));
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
