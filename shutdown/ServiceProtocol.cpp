#include "shutdown/ServiceProtocol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <ostream>
#include <vector>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/TrustedFile.h"
#include "platform/identity/Security.h"
#include "platform/nls/Resources.h"
#include "platform/osversion/OsVersion.h"
#include "platform/power/PowerActions.h"
#include "platform/registry/Registry.h"
#include "platform/sync/Sync.h"
#include "shutdown/Commands.h"

namespace {

constexpr std::u16string_view kServiceKey = u"Software\\Quorlan\\KestrovaQX";
constexpr std::string_view kIniName = "QXExit.ini";
constexpr std::u16string_view kElseAbort = u"ElseAbort";

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && plat::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// The service key's "DataDir" when it is a REG_SZ, up to its first NUL.
std::optional<std::string> DataDirValue()
{
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kServiceKey, KEY_READ) != ERROR_SUCCESS) return std::nullopt;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    if (plat::RegQueryValueBytes(key, u"DataDir", &type, &data) != ERROR_SUCCESS || type != REG_SZ)
        return std::nullopt;
    std::u16string text;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
    }
    return plat::Utf16ToUtf8(text);
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0; // a link counts: the trust check refuses it
}

// Ends the process through its pidfd; false when it cannot be opened or ended.
// The pidfd is taken before the process is looked at again: when its id went to
// another program meanwhile, that program is left alone.
enum class Termination { Done, Failed, NotOpened };
Termination Terminate(DWORD pid, std::u16string_view listedPath)
{
    plat::sync::UniqueHandle process(plat::sync::OpenProcess(pid));
    if (!process) return Termination::NotOpened;
    const auto now = plat::sec::GetProcessTable()->Find(pid);
    if (!now || now->imagePath != listedPath) return Termination::NotOpened;
    return plat::sync::TerminateProcess(process.get(), 0) ? Termination::Done : Termination::Failed;
}

// A name of the kill list that the parser completed with ".exe" also names the
// bare file name: Linux programs have none.
bool MatchesKillName(std::u16string_view key, std::u16string_view name)
{
    if (plat::EqualsNoCase(key, name)) return true;
    constexpr std::u16string_view kExe = u".exe";
    return key.size() > kExe.size() && plat::EqualsNoCase(key.substr(key.size() - kExe.size()), kExe) &&
           plat::EqualsNoCase(key.substr(0, key.size() - kExe.size()), name);
}

std::u16string ListName(const plat::sec::ProcessRecord& record, DWORD pid, bool psapi)
{
    std::u16string name(plat::sec::ImageFileName(record));
    if (name.empty()) {
        if (psapi)
            name = (pid == 2 || pid == 4 || pid == 8) ? u"SYSTEM" : u"[UNKNOWN]";
        else
            name = record.imageName;
    }
    return plat::ToUpperCopy(name);
}

} // namespace

ProcessRule ClassifyProcessRule(std::u16string_view value)
{
    if (StartsWithNoCase(value, u"Terminate") || StartsWithNoCase(value, u"Kill")) {
        const bool elseAbort = value.size() > kElseAbort.size() &&
                               plat::EqualsNoCase(value.substr(value.size() - kElseAbort.size()), kElseAbort);
        return elseAbort ? ProcessRule::TerminateElseAbort : ProcessRule::Terminate;
    }
    if (plat::EqualsNoCase(value, u"Abort") || plat::EqualsNoCase(value, u"Cancel")) return ProcessRule::Abort;
    return ProcessRule::None;
}

std::uint32_t LeadingDecimal(std::u16string_view text)
{
    std::uint64_t value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') break;
        value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - u'0'),
                                        std::numeric_limits<std::uint32_t>::max());
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<UINT> ServiceProtocolFlags(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 1 || arguments[0].empty() || arguments[0][0] < '0' || arguments[0][0] > '9')
        return std::nullopt;
    return LeadingDecimal(plat::Utf8ToUtf16(arguments[0]));
}

std::optional<std::string> FindExitIniPath()
{
    std::u16string program;
    const bool haveProgram = plat::GetModuleFileName(plat::GetProgramModule(), program) != 0;
    const std::string programPath = haveProgram ? plat::Utf16ToUtf8(program) : std::string();
    const auto lastSlash = programPath.rfind('/');
    const std::string folder =
        lastSlash == std::string::npos ? std::string() : programPath.substr(0, lastSlash);

    std::optional<std::string> chosen;
    if (auto dataDir = DataDirValue(); dataDir && !dataDir->empty()) {
        if (dataDir->back() != '/') dataDir->push_back('/');
        chosen = *dataDir + std::string(kIniName);
    } else if (const auto parentSlash = folder.rfind('/');
               lastSlash != std::string::npos && parentSlash != std::string::npos) {
        chosen = folder.substr(0, parentSlash) + "/Data/" + std::string(kIniName);
    }
    if (chosen && Exists(*chosen)) return chosen;
    if (lastSlash != std::string::npos) {
        std::string beside = folder + "/" + std::string(kIniName);
        if (Exists(beside)) return beside;
    }
    return std::nullopt;
}

std::optional<CExitIni> LoadExitIni(std::ostream& errors)
{
    const std::optional<std::string> path = FindExitIniPath();
    if (!path) return std::nullopt;
    const plat::files::TrustedFile file = plat::files::TrustedFile::Open(*path);
    if (!file.Trusted()) {
        if (file.Fault() != plat::files::TrustFault::Missing && file.Fault() != plat::files::TrustFault::FolderMissing)
            errors << "QXExit: " << *path << " is ignored: " << plat::Utf16ToUtf8(file.Reason()) << "\n";
        return std::nullopt;
    }
    if (file.Size() > kMaxExitIniSize) {
        errors << "QXExit: " << *path << " is ignored: it is larger than " << kMaxExitIniSize << " bytes\n";
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(file.Size()), '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        const ssize_t n = ::pread(file.Descriptor(), text.data() + have, text.size() - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            errors << "QXExit: " << *path << " is ignored: it cannot be read (errno " << errno << ")\n";
            return std::nullopt;
        }
        if (n == 0) break; // it shrank: what is there is the file
        have += static_cast<std::size_t>(n);
    }
    text.resize(have);
    return CExitIni::Parse(text);
}

int ApplyProcessRules(std::u16string_view name, DWORD pid, const CExitIni& ini,
                      const std::vector<std::u16string>& keys, std::uint32_t* delay)
{
    const auto record = plat::sec::GetProcessTable()->Find(pid);
    return ApplyProcessRules(name, pid, record ? record->imagePath : std::u16string(), &ini, keys, delay);
}

int ApplyProcessRules(std::u16string_view name, DWORD pid, std::u16string_view path, const CExitIni* ini,
                      const std::vector<std::u16string>& keys, std::uint32_t* delay)
{
    for (const std::u16string& key : keys) {
        if (ini == nullptr) {
            // The kill command: by name or by id, with no further checks.
            if ((!name.empty() && MatchesKillName(key, name)) || (pid != 0 && pid == LeadingDecimal(key)))
                Terminate(pid, path);
            continue;
        }
        if (!plat::EqualsNoCase(key, name)) continue;
        const ProcessRule rule = ClassifyProcessRule(ini->GetString(u"Processes", key).value_or(u""));
        if (rule == ProcessRule::Abort) return 0;
        if (rule != ProcessRule::Terminate && rule != ProcessRule::TerminateElseAbort) continue;
        const Termination result = Terminate(pid, path);
        if (result != Termination::NotOpened && delay != nullptr) *delay = std::max<std::uint32_t>(*delay, 1);
        // A process that cannot be opened cannot be ended either.
        if (result != Termination::Done && rule == ProcessRule::TerminateElseAbort) return 0;
    }
    return 1;
}

int ScanProcesses(const CExitIni& ini, const std::vector<std::u16string>& keys, std::uint32_t* delay)
{
    return ScanProcesses(&keys, delay, &ini, false, nullptr);
}

int ScanProcesses(const std::vector<std::u16string>* keys, std::uint32_t* delay, const CExitIni* ini, bool psapi,
                  std::string* list)
{
    const auto table = plat::sec::GetProcessTable();
    for (DWORD pid : table->ProcessIds()) {
        if (pid == 0) continue;
        const auto record = table->Find(pid);
        if (!record) continue;
        if (keys == nullptr) {
            if (list == nullptr) continue;
            if (list->empty()) *list = "PID         Process\n--------- --------------------";
            char number[16];
            std::snprintf(number, sizeof number, "\n%10u  ", static_cast<unsigned>(pid));
            *list += number + plat::Utf16ToUtf8(ListName(*record, pid, psapi));
            continue;
        }
        // A process whose program cannot be read is matched by its id alone.
        const std::u16string name(plat::sec::ImageFileName(*record));
        if (ApplyProcessRules(name, pid, record->imagePath, ini, *keys, delay) == 0) return 0;
    }
    return 1;
}

ExitIniOutcome ApplyExitIni(const CExitIni& ini)
{
    ExitIniOutcome outcome;
    outcome.delaySeconds = LeadingDecimal(ini.GetString(u"General", u"ShutdownDelay").value_or(u"0"));
    const std::vector<std::u16string> keys = ini.Keys(u"Processes");
    if (!keys.empty() && ScanProcesses(ini, keys, &outcome.delaySeconds) == 0) outcome.proceed = false;
    return outcome;
}

int RunExitIniRules(const plat::IClock& clock, std::ostream& errors)
{
    const std::optional<CExitIni> ini = LoadExitIni(errors);
    if (!ini) return 1;
    const ExitIniOutcome outcome = ApplyExitIni(*ini);
    if (!outcome.proceed) return 0;
    if (outcome.delaySeconds != 0) {
        // Nothing else can end the wait: the program does nothing else meanwhile.
        std::mutex mutex;
        std::condition_variable cv;
        std::unique_lock lock(mutex);
        clock.WaitUntil(clock.Monotonic() + outcome.delaySeconds * plat::kTicksPerSecond, lock, cv, nullptr);
    }
    return 1;
}

int EnablePrivilegeForShutdown()
{
    using namespace plat::sec;
    OSVERSIONINFOEX version;
    if (plat::GetVersionEx(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) return 0;
    const ProcessHandle self = OpenProcess(PROCESS_QUERY_INFORMATION, false, GetCurrentProcessId());
    TokenHandle token;
    const bool opened = self && OpenProcessToken(self, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token) && token;
    if (self) CloseHandle(self);
    if (!opened) return -1;
    int result = 0;
    LUID shutdown;
    std::vector<LuidAndAttributes> privileges;
    if (LookupPrivilegeValue(nullptr, u"SeShutdownPrivilege", &shutdown) && GetTokenPrivileges(token, &privileges)) {
        auto held = std::find_if(privileges.begin(), privileges.end(),
                                 [&](const LuidAndAttributes& p) { return p.luid == shutdown; });
        if (held != privileges.end()) {
            held->attributes = SE_PRIVILEGE_ENABLED;
            if (AdjustTokenPrivileges(token, false, privileges)) result = static_cast<int>(plat::GetLastError());
        }
    }
    CloseHandle(token);
    return result;
}

int QXExitMain(const std::vector<std::string>& arguments, const plat::IClock& clock, std::ostream& out,
               std::ostream& errors)
{
    const std::optional<UINT> flags = ServiceProtocolFlags(arguments);
    if (!flags) return RunCommands(arguments, clock, out, errors);
    if (RunExitIniRules(clock, errors) == 0) return 1;
    if (*flags & (EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF)) EnablePrivilegeForShutdown();
    if (plat::ExitWindowsEx(*flags, 0)) return 0;
    // The simulated shutdown is the journal's line: without it nothing happened,
    // and the caller is told why.
    const DWORD error = plat::GetLastError();
    errors << "QXExit: the shutdown could not be recorded in the power journal " << plat::PowerJournalPath() << ": "
           << plat::Utf16ToUtf8(plat::SystemMessageText(error)) << " (" << error << ")\n";
    return 1;
}
