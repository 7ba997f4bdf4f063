#include "platform/identity/LaunchRecord.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/base/WinError.h"
#include "platform/files/AtomicWrite.h"
#include "platform/identity/CheckedRead.h"
#include "platform/stateroot/StateRoot.h"

namespace plat::sec {

namespace {

constexpr std::string_view kLaunchHeader = "KestrovaLaunch\t1\n";

std::string LaunchRecordPath(DWORD pid) { return StatePath(std::string(kLaunchRecordFolder) + "/" + std::to_string(pid)); }

std::optional<std::uint64_t> ParseLaunchU64(std::string_view text)
{
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// The real uid of "Uid:" in <procRoot>/<pid>/status.
std::optional<uid_t> RealUidOf(DWORD pid, const std::string& procRoot)
{
    std::string status;
    if (detail::ReadSmallFile(procRoot + "/" + std::to_string(pid) + "/status", &status) != ERROR_SUCCESS)
        return std::nullopt;
    constexpr std::string_view kUid = "\nUid:";
    const auto at = status.find(kUid);
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(status).substr(at + kUid.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    const auto value = ParseLaunchU64(rest.substr(0, rest.find_first_of(" \t\n")));
    if (!value || *value > 0xFFFFFFFEu) return std::nullopt;
    return static_cast<uid_t>(*value);
}

} // namespace

std::optional<DWORD> SessionNamedByEnvironment()
{
    const char* value = std::getenv(kLaunchedSessionVariable);
    if (value == nullptr) return std::nullopt;
    const auto session = ParseLaunchU64(value);
    if (!session || *session == 0 || *session >= 0xFFFFFFFFu) return std::nullopt;
    return static_cast<DWORD>(*session);
}

std::optional<std::uint64_t> ProcessStartTime(DWORD pid, const std::string& procRoot)
{
    std::string stat;
    if (detail::ReadSmallFile(procRoot + "/" + std::to_string(pid) + "/stat", &stat) != ERROR_SUCCESS)
        return std::nullopt;
    // The name in parentheses may hold blanks and parentheses: the fields start
    // after the last ')'. The start time is field 22, the 20th after it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(stat).substr(close + 1);
    for (int field = 3; field <= 22; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const auto end = rest.find_first_of(" \n");
        const std::string_view value = rest.substr(0, end);
        if (field == 22) return ParseLaunchU64(value);
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

DWORD WriteLaunchRecord(DWORD pid, DWORD sessionId)
{
    const auto start = ProcessStartTime(pid);
    if (!start) return ERROR_INVALID_PARAMETER;
    if (DWORD rc = EnsureStateFolder(kLaunchRecordFolder)) return rc;
    const std::string text = std::string(kLaunchHeader) + "Start\t" + std::to_string(*start) + "\nSession\t" +
                             std::to_string(sessionId) + "\n";
    return files::WriteAtomically(LaunchRecordPath(pid), text, 0644);
}

DWORD RemoveLaunchRecord(DWORD pid)
{
    if (std::remove(LaunchRecordPath(pid).c_str()) != 0 && errno != ENOENT) return Win32FromErrno(errno);
    return ERROR_SUCCESS;
}

std::optional<DWORD> SessionInLaunchRecord(std::string_view text, std::uint64_t startTime)
{
    if (!text.starts_with(kLaunchHeader)) return std::nullopt;
    std::string_view rest = text.substr(kLaunchHeader.size());
    constexpr std::string_view kStart = "Start\t", kSession = "\nSession\t";
    if (!rest.starts_with(kStart) || rest.empty() || rest.back() != '\n') return std::nullopt;
    rest = rest.substr(kStart.size(), rest.size() - kStart.size() - 1);
    const auto split = rest.find(kSession);
    if (split == std::string_view::npos) return std::nullopt;
    const auto start = ParseLaunchU64(rest.substr(0, split));
    const auto session = ParseLaunchU64(rest.substr(split + kSession.size()));
    if (!start || !session || *session > 0xFFFFFFFFu || *start != startTime) return std::nullopt;
    return static_cast<DWORD>(*session);
}

std::optional<DWORD> LaunchedSessionOf(DWORD pid, const std::string& procRoot)
{
    std::string text;
    if (detail::ReadSmallFile(LaunchRecordPath(pid), &text) != ERROR_SUCCESS) return std::nullopt;
    const auto start = ProcessStartTime(pid, procRoot);
    if (!start) return std::nullopt;
    return SessionInLaunchRecord(text, *start);
}

std::optional<DWORD> LaunchedProcessIn(DWORD sessionId, uid_t uid, const std::string& procRoot)
{
    std::vector<DWORD> pids;
    if (DIR* dir = ::opendir(StatePath(kLaunchRecordFolder).c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const auto pid = ParseLaunchU64(e->d_name);
            if (pid && *pid != 0 && *pid <= 0xFFFFFFFFu) pids.push_back(static_cast<DWORD>(*pid));
        }
        ::closedir(dir);
    }
    std::optional<DWORD> found;
    const bool owner = IsStateOwner();
    for (DWORD pid : pids) {
        const auto session = LaunchedSessionOf(pid, procRoot);
        if (!session) {
            struct stat st {};
            const std::string process = procRoot + "/" + std::to_string(pid);
            if (owner && ::lstat(process.c_str(), &st) != 0 && errno == ENOENT) RemoveLaunchRecord(pid);
            continue;
        }
        if (*session == sessionId && RealUidOf(pid, procRoot) == uid && (!found || pid < *found)) found = pid;
    }
    return found;
}

} // namespace plat::sec
