#include "platform/session/Session.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "platform/base/PlatformLog.h"
#include "platform/base/Text.h"
#include "platform/identity/CheckedRead.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/identity/LogindRecord.h"
#include "platform/identity/ProcessTable.h"

namespace plat::wts {

namespace {

std::optional<uid_t> AccountOf(const std::string& name)
{
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return found->pw_uid;
}

std::optional<std::uint64_t> ParseU64(std::string_view text, std::uint64_t max)
{
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (v > (max - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

using logind::FieldOf;
using logind::IsSessionName;

// A display name as X gives it (":0", ":1.0", "host:10"): printable, no blank.
bool IsPlainValue(std::string_view value)
{
    return value.size() <= 256 &&
           std::all_of(value.begin(), value.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

void Skip(const std::string& what, const std::string& why)
{
    PlatformLog(PlatformLogLevel::Warning, "Session list: skipped " + what + ": " + why + ".");
}

// The simulated console; nullopt when the state root simulates none.
std::optional<std::vector<SessionRecord>> ConsoleSessions()
{
    std::optional<sec::SimulatedConsole> console;
    const DWORD rc = sec::ReadSimulatedConsole(&console);
    if (rc == ERROR_SUCCESS && !console) return std::nullopt;
    std::vector<SessionRecord> sessions;
    SessionRecord record;
    record.sessionId = sec::kSimulatedConsoleSessionId;
    if (rc != ERROR_SUCCESS) {
        // Still the state root's console, as the process table takes it: nobody's.
        Skip(sec::SimulatedConsoleFilePath(), Utf16ToUtf8(SystemMessageText(rc)));
    } else if (!console->userName.empty()) {
        record.state = console->disconnected ? WTSDisconnected : WTSActive;
        record.userName = console->userName;
        record.domain = sec::LocalDomainName();
        record.uid = AccountOf(Utf16ToUtf8(console->userName));
        record.logonTime = console->logonTime > 0 ? FileTimeFromUnixSeconds(console->logonTime) : 0;
        record.logonId = console->logonId;
        // What `kplat session logon` was given for the session's programs.
        record.display = console->display;
        record.bus = console->bus;
        record.runtimeDir = console->runtimeDir;
    }
    sessions.push_back(std::move(record));
    return sessions;
}

std::optional<std::string> PasswordDatabaseName(uid_t uid)
{
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return std::string(found->pw_name);
}

std::optional<files::FileIdentity> FileIdentityAt(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return files::FileIdentityOf(st);
}

template <typename NameOf>
std::optional<SessionRecord> LogindSession(const std::string& path, const std::string& text,
                                           const std::u16string& domain, NameOf nameOf)
{
    const std::string type = FieldOf(text, "TYPE").value_or("");
    if (type != "x11" && type != "wayland") return std::nullopt;
    const std::string state = FieldOf(text, "STATE").value_or("");
    const std::string cls = FieldOf(text, "CLASS").value_or("user");
    const auto audit = ParseU64(FieldOf(text, "AUDIT").value_or(""), 0xFFFFFFFEu);
    const auto uid = ParseU64(FieldOf(text, "UID").value_or(""), 0xFFFFFFFEu);
    if (!audit || *audit == 0 || !uid) {
        Skip(path, "no audit session or user");
        return std::nullopt;
    }
    SessionRecord record;
    record.sessionId = static_cast<DWORD>(*audit);
    if (cls == "greeter" || cls == "lock-screen") {
        record.state = WTSConnected;
    } else if (cls != "user") {
        return std::nullopt;
    } else if (state == "active") {
        record.state = WTSActive;
    } else if (state == "online") {
        record.state = WTSDisconnected;
    } else {
        return std::nullopt; // closing
    }
    if (record.state != WTSConnected) {
        if (const std::optional<std::string> name = nameOf(static_cast<uid_t>(*uid))) {
            record.userName = Utf8ToUtf16(*name);
            record.uid = static_cast<uid_t>(*uid);
        } else {
            record.userName = Utf8ToUtf16(FieldOf(text, "USER").value_or(std::to_string(*uid)));
        }
        record.domain = domain;
        record.logonType = FieldOf(text, "REMOTE").value_or("0") == "1" ? kRemoteInteractiveLogon : kInteractiveLogon;
        if (auto usec = ParseU64(FieldOf(text, "REALTIME").value_or(""), UINT64_MAX / 20))
            record.logonTime = FileTimeFromUnixSeconds(0) + static_cast<FILETIME>(*usec * 10);
        const std::string display = FieldOf(text, "DISPLAY").value_or("");
        if (IsPlainValue(display)) (type == "wayland" ? record.waylandDisplay : record.display) = display;
        record.runtimeDir = "/run/user/" + std::to_string(*uid);
        record.bus = "unix:path=" + record.runtimeDir + "/bus";
    }
    return record;
}

} // namespace

MachineSessionSource::MachineSessionSource(std::string logindRoot, AccountLookup accounts)
    : m_logindRoot(std::move(logindRoot)), m_accounts(std::move(accounts))
{
    if (!m_accounts.nameOf) m_accounts.nameOf = PasswordDatabaseName;
}

std::optional<std::string> MachineSessionSource::AccountNameLocked(uid_t uid) const
{
    if (const auto it = m_names.find(uid); it != m_names.end()) return it->second;
    std::optional<std::string> name = m_accounts.nameOf(uid);
    if (name) m_names.emplace(uid, *name);
    return name;
}

DWORD MachineSessionSource::Enumerate(std::vector<SessionRecord>* sessions) const
{
    if (sessions == nullptr) return ERROR_INVALID_PARAMETER;
    sessions->clear();
    if (auto console = ConsoleSessions()) {
        *sessions = std::move(*console);
        return ERROR_SUCCESS;
    }
    const std::string folder = m_logindRoot + "/sessions";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return ERROR_APP_WRONG_OS;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        if (IsSessionName(e->d_name)) names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    const std::u16string domain = sec::LocalDomainName();
    std::set<DWORD> ids;
    std::lock_guard accounts(m_accountsMutex);
    const auto database = FileIdentityAt(m_accounts.database);
    if (database != m_database) {
        m_names.clear();
        m_database = database;
    }
    std::set<uid_t> listed;
    auto nameOf = [&](uid_t uid) {
        listed.insert(uid);
        return AccountNameLocked(uid);
    };
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        std::string text;
        if (DWORD rc = sec::detail::ReadSmallFile(path, &text)) {
            if (rc != ERROR_FILE_NOT_FOUND) Skip(path, Utf16ToUtf8(SystemMessageText(rc)));
            continue;
        }
        if (auto record = LogindSession(path, text, domain, nameOf)) {
            if (!ids.insert(record->sessionId).second)
                Skip(path, "a second record of audit session " + std::to_string(record->sessionId));
            else
                sessions->push_back(std::move(*record));
        }
    }
    std::erase_if(m_names, [&](const auto& kept) { return !listed.contains(kept.first); });
    std::sort(sessions->begin(), sessions->end(),
              [](const SessionRecord& a, const SessionRecord& b) { return a.sessionId < b.sessionId; });
    return ERROR_SUCCESS;
}

void FakeSessionSource::Set(std::vector<SessionRecord> sessions, DWORD failure)
{
    std::lock_guard lock(m_mutex);
    m_sessions = std::move(sessions);
    m_failure = failure;
}

DWORD FakeSessionSource::Enumerate(std::vector<SessionRecord>* sessions) const
{
    std::lock_guard lock(m_mutex);
    if (m_failure != ERROR_SUCCESS) return m_failure;
    *sessions = m_sessions;
    return ERROR_SUCCESS;
}

namespace {
std::mutex g_sourceMutex;
std::shared_ptr<const ISessionSource> g_source;
} // namespace

std::shared_ptr<const ISessionSource> GetSessionSource()
{
    std::lock_guard lock(g_sourceMutex);
    if (!g_source) g_source = std::make_shared<MachineSessionSource>();
    return g_source;
}

void SetSessionSource(std::shared_ptr<const ISessionSource> source)
{
    std::shared_ptr<const ISessionSource> old;
    std::lock_guard lock(g_sourceMutex);
    old = std::move(g_source);
    g_source = source ? std::move(source) : std::make_shared<MachineSessionSource>();
}

std::optional<SessionRecord> FindSession(DWORD sessionId)
{
    std::vector<SessionRecord> sessions;
    if (GetSessionSource()->Enumerate(&sessions) != ERROR_SUCCESS) return std::nullopt;
    for (auto& s : sessions) {
        if (s.sessionId == sessionId) return std::move(s);
    }
    return std::nullopt;
}

BOOL WTSEnumerateSessions(std::vector<WTS_SESSION_INFO>* sessions)
{
    if (sessions == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE_;
    }
    std::vector<SessionRecord> records;
    if (DWORD rc = GetSessionSource()->Enumerate(&records)) {
        SetLastError(rc);
        return FALSE_;
    }
    sessions->clear();
    for (const auto& r : records) {
        const bool console = r.sessionId == sec::kSimulatedConsoleSessionId || r.logonType == kInteractiveLogon;
        sessions->push_back({r.sessionId, console ? u"Console" : u"RDP-Tcp#" + Utf8ToUtf16(std::to_string(r.sessionId)),
                             r.state});
    }
    return TRUE_;
}

namespace {

// The logon sessions the last LsaEnumerateLogonSessions of this process listed,
// by id, for LsaGetLogonSessionData: a logon session's data does not change while
// it lasts, so a caller that asks for the data of each session it was given lists
// the sessions once, not once per session (a walk of logind's records with a
// password-database look-up for each).
std::mutex g_logonMutex;
std::vector<SessionRecord> g_logons;

} // namespace

NTSTATUS LsaEnumerateLogonSessions(std::vector<LUID>* logonSessions)
{
    if (logonSessions == nullptr) return STATUS_UNSUCCESSFUL;
    std::vector<SessionRecord> records;
    const DWORD rc = GetSessionSource()->Enumerate(&records);
    if (rc == ERROR_APP_WRONG_OS) return STATUS_NOT_SUPPORTED;
    if (rc != ERROR_SUCCESS) return STATUS_UNSUCCESSFUL;
    std::erase_if(records, [](const SessionRecord& r) { return r.userName.empty(); });
    std::sort(records.begin(), records.end(),
              [](const SessionRecord& a, const SessionRecord& b) { return a.sessionId < b.sessionId; });
    logonSessions->clear();
    for (const auto& r : records) logonSessions->push_back({r.sessionId, 0});
    std::lock_guard lock(g_logonMutex);
    g_logons = std::move(records);
    return STATUS_SUCCESS;
}

NTSTATUS LsaGetLogonSessionData(const LUID& logonId, SECURITY_LOGON_SESSION_DATA* data)
{
    if (data == nullptr) return STATUS_UNSUCCESSFUL;
    if (logonId.HighPart != 0) return STATUS_NO_SUCH_LOGON_SESSION;
    std::optional<SessionRecord> record;
    {
        std::lock_guard lock(g_logonMutex);
        const auto it = std::lower_bound(g_logons.begin(), g_logons.end(), logonId.LowPart,
                                         [](const SessionRecord& r, DWORD id) { return r.sessionId < id; });
        if (it != g_logons.end() && it->sessionId == logonId.LowPart) record = *it;
    }
    // One this process was not given: asked afresh.
    if (!record) record = FindSession(logonId.LowPart);
    if (!record || record->userName.empty()) return STATUS_NO_SUCH_LOGON_SESSION;
    *data = {logonId, record->userName, record->domain, record->logonType, record->sessionId, record->logonTime};
    return STATUS_SUCCESS;
}

ULONG LsaNtStatusToWinError(NTSTATUS status)
{
    switch (status) {
    case STATUS_SUCCESS: return ERROR_SUCCESS;
    case STATUS_NO_SUCH_LOGON_SESSION: return ERROR_NO_SUCH_LOGON_SESSION;
    case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
    default: return ERROR_GEN_FAILURE;
    }
}

} // namespace plat::wts
