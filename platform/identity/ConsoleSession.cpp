#include "platform/identity/ConsoleSession.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/base/Clock.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/AtomicWrite.h"
#include "platform/files/CheckedFile.h"
#include "platform/identity/CheckedRead.h"
#include "platform/stateroot/StateRoot.h"

namespace plat::sec {

namespace {

constexpr std::string_view kHeader = "KestrovaConsoleSession\t1";
constexpr std::string_view kUserField = "User\t";
constexpr std::string_view kLockedLine = "Locked\t1\n";
constexpr std::string_view kDisconnectedLine = "Disconnected\t1\n";
constexpr std::string_view kLogonField = "Logon\t";
constexpr std::string_view kLogonIdField = "LogonId\t";
constexpr std::string_view kDisplayField = "Display\t";
constexpr std::string_view kBusField = "Bus\t";
constexpr std::string_view kRuntimeField = "Runtime\t";
constexpr std::size_t kMaxSessionValue = 256;
constexpr std::size_t kMaxUserName = 256; // UNLEN

// The simulated machine's own account domain (S-1-5-21-"KEST"-"ROVA"-1).
constexpr DWORD kDomainA = 0x4B455354u, kDomainB = 0x524F5641u, kDomainC = 1;

// The same user keeps the same SID from one logon to the next; names differ in
// case only are one account, as on Windows.
Sid SimulatedUserSid(std::u16string_view userName)
{
    std::uint32_t hash = 2166136261u; // FNV-1a over the upper-cased UTF-16 units
    for (char16_t c : ToUpperCopy(userName)) {
        hash = (hash ^ static_cast<std::uint32_t>(c & 0xFF)) * 16777619u;
        hash = (hash ^ static_cast<std::uint32_t>(c >> 8)) * 16777619u;
    }
    return AccountSid(kDomainA, kDomainB, kDomainC, 1000 + (hash & 0x3FFFFFFFu));
}

ProcessRecord SimulatedSessionProcess(const std::u16string& userName)
{
    ProcessRecord record;
    record.pid = kSimulatedSessionProcessId;
    record.imageName = u"login";
    record.sessionId = kSimulatedConsoleSessionId;
    record.token = std::make_shared<TokenObject>(MakeInteractiveUserToken(
        SimulatedUserSid(userName), LocalDomainName(), userName, kSimulatedConsoleSessionId, kSimulatedConsoleSessionId));
    return record;
}

// The console user the state root simulates: nullopt when it simulates none, an
// empty name when nobody is logged on (or the file cannot be read).
std::optional<std::u16string> SimulatedUser()
{
    std::optional<SimulatedConsole> console;
    if (ReadSimulatedConsole(&console) != ERROR_SUCCESS) return std::u16string();
    if (!console) return std::nullopt;
    return console->userName;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string SimulatedConsoleFilePath() { return StatePath("sessions/console.txt"); }

std::uint64_t NewLogonId()
{
    for (;;) {
        const std::uint64_t id = static_cast<std::uint64_t>(Random().Next()) << 32 | Random().Next();
        if (id != 0) return id;
    }
}

bool IsValidConsoleUserName(std::u16string_view name)
{
    if (name.empty() || name.size() > kMaxUserName) return false;
    return std::none_of(name.begin(), name.end(), [](char16_t c) { return c < 0x20 || c == 0x7F || c == u'\\'; });
}

bool IsValidSessionValue(std::string_view value)
{
    return !value.empty() && value.size() <= kMaxSessionValue &&
           std::all_of(value.begin(), value.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

bool IsValidRuntimeFolder(std::string_view folder) { return IsValidSessionValue(folder) && folder.front() == '/'; }

namespace {

bool SessionValuesValid(const SimulatedConsole& console)
{
    return (console.display.empty() || IsValidSessionValue(console.display)) &&
           (console.bus.empty() || IsValidSessionValue(console.bus)) &&
           (console.runtimeDir.empty() || IsValidRuntimeFolder(console.runtimeDir));
}

} // namespace

DWORD ReadSimulatedConsole(std::optional<SimulatedConsole>* console)
{
    if (console == nullptr) return ERROR_INVALID_PARAMETER;
    std::string text;
    const DWORD rc = detail::ReadSmallFile(SimulatedConsoleFilePath(), &text);
    if (rc == ERROR_FILE_NOT_FOUND) {
        console->reset();
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS) return rc;
    const std::string header = std::string(kHeader) + "\n";
    if (text.compare(0, header.size(), header) != 0) return ERROR_INVALID_DATA;
    std::string_view rest = std::string_view(text).substr(header.size());
    SimulatedConsole result;
    if (!rest.empty()) {
        if (rest.compare(0, kUserField.size(), kUserField) != 0 || rest.back() != '\n') return ERROR_INVALID_DATA;
        rest = rest.substr(kUserField.size(), rest.size() - kUserField.size() - 1);
        std::string_view extra;
        if (const auto end = rest.find('\n'); end != std::string_view::npos) {
            extra = rest.substr(end + 1);
            rest = rest.substr(0, end);
        }
        result.userName = Utf8ToUtf16(rest);
        if (!IsValidConsoleUserName(result.userName)) return ERROR_INVALID_DATA;
        bool seenLocked = false, seenDisconnected = false, seenLogon = false, seenLogonId = false;
        while (!extra.empty()) {
            const auto end = extra.find('\n');
            const std::string_view line = extra.substr(0, end);
            extra = end == std::string_view::npos ? std::string_view() : extra.substr(end + 1);
            if (line == kLockedLine.substr(0, kLockedLine.size() - 1) && !seenLocked) {
                seenLocked = result.locked = true;
            } else if (line == kDisconnectedLine.substr(0, kDisconnectedLine.size() - 1) && !seenDisconnected) {
                seenDisconnected = result.disconnected = true;
            } else if (line.starts_with(kLogonField) && !seenLogon) {
                const std::string_view digits = line.substr(kLogonField.size());
                if (digits.empty() || digits.size() > 18) return ERROR_INVALID_DATA;
                std::int64_t value = 0;
                for (char c : digits) {
                    if (c < '0' || c > '9') return ERROR_INVALID_DATA;
                    value = value * 10 + (c - '0');
                }
                result.logonTime = value;
                seenLogon = true;
            } else if (line.starts_with(kLogonIdField) && !seenLogonId) {
                const std::string_view digits = line.substr(kLogonIdField.size());
                if (digits.empty() || digits.size() > 16) return ERROR_INVALID_DATA;
                std::uint64_t value = 0;
                for (char c : digits) {
                    const int digit = HexDigit(c);
                    if (digit < 0) return ERROR_INVALID_DATA;
                    value = value << 4 | static_cast<std::uint64_t>(digit);
                }
                if (value == 0) return ERROR_INVALID_DATA;
                result.logonId = value;
                seenLogonId = true;
            } else if (line.starts_with(kDisplayField) && result.display.empty()) {
                result.display = line.substr(kDisplayField.size());
                if (!IsValidSessionValue(result.display)) return ERROR_INVALID_DATA;
            } else if (line.starts_with(kBusField) && result.bus.empty()) {
                result.bus = line.substr(kBusField.size());
                if (!IsValidSessionValue(result.bus)) return ERROR_INVALID_DATA;
            } else if (line.starts_with(kRuntimeField) && result.runtimeDir.empty()) {
                result.runtimeDir = line.substr(kRuntimeField.size());
                if (!IsValidRuntimeFolder(result.runtimeDir)) return ERROR_INVALID_DATA;
            } else {
                return ERROR_INVALID_DATA;
            }
        }
    }
    *console = std::move(result);
    return ERROR_SUCCESS;
}

DWORD WriteSimulatedConsole(const std::optional<SimulatedConsole>& console)
{
    if (console && !console->userName.empty() &&
        (!IsValidConsoleUserName(console->userName) || !SessionValuesValid(*console)))
        return ERROR_INVALID_PARAMETER;
    // Whom the service takes for the console user: only root writes it, a
    // session's programs read it.
    if (DWORD rc = EnsureStateFolder("sessions")) return rc;
    const std::string path = SimulatedConsoleFilePath();
    if (!console) {
        if (std::remove(path.c_str()) != 0 && errno != ENOENT) return Win32FromErrno(errno);
        return ERROR_SUCCESS;
    }
    std::string text = std::string(kHeader) + "\n";
    if (!console->userName.empty()) {
        text += std::string(kUserField) + Utf16ToUtf8(console->userName) + "\n";
        if (console->locked) text += kLockedLine;
        if (console->disconnected) text += kDisconnectedLine;
        if (console->logonTime > 0) text += std::string(kLogonField) + std::to_string(console->logonTime) + "\n";
        if (console->logonId != 0) {
            char id[17];
            std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(console->logonId));
            text += std::string(kLogonIdField) + id + "\n";
        }
        if (!console->display.empty()) text += std::string(kDisplayField) + console->display + "\n";
        if (!console->bus.empty()) text += std::string(kBusField) + console->bus + "\n";
        if (!console->runtimeDir.empty()) text += std::string(kRuntimeField) + console->runtimeDir + "\n";
    }
    return files::WriteAtomically(path, text, 0644);
}

bool SameConsoleLogon(const std::optional<SimulatedConsole>& a, const std::optional<SimulatedConsole>& b)
{
    const bool aUser = a && !a->userName.empty();
    const bool bUser = b && !b->userName.empty();
    if (!aUser || !bUser) return aUser == bUser;
    return a->userName == b->userName && a->logonTime == b->logonTime && a->logonId == b->logonId;
}

DWORD ConsoleRecordLock::Acquire()
{
    if (DWORD rc = EnsureStateFolder("sessions")) return rc;
    files::CheckedFile lock =
        files::CheckedFile::OpenForWrite(StatePath("sessions/console.lock"), O_CREAT, 0600, 0);
    if (!lock) return lock.Error();
    while (::flock(lock.Descriptor(), LOCK_EX) != 0) {
        if (errno != EINTR) return Win32FromErrno(errno);
    }
    m_fd.Reset(lock.Release());
    return ERROR_SUCCESS;
}

MachineProcessTable::MachineProcessTable(std::shared_ptr<const IProcessTable> machine) : m_machine(std::move(machine))
{
}

std::vector<DWORD> MachineProcessTable::ProcessIds() const
{
    std::vector<DWORD> ids = m_machine->ProcessIds();
    if (auto user = SimulatedUser(); user && !user->empty()) ids.insert(ids.begin(), kSimulatedSessionProcessId);
    return ids;
}

std::optional<ProcessRecord> MachineProcessTable::Find(DWORD pid) const
{
    if (pid != kSimulatedSessionProcessId) return m_machine->Find(pid);
    if (auto user = SimulatedUser(); user && !user->empty()) return SimulatedSessionProcess(*user);
    return std::nullopt;
}

DWORD MachineProcessTable::ActiveConsoleSessionId() const
{
    auto user = SimulatedUser();
    if (!user) return m_machine->ActiveConsoleSessionId();
    return user->empty() ? kNoConsoleSession : kSimulatedConsoleSessionId;
}

} // namespace plat::sec
