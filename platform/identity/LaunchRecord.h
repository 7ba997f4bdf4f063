#pragma once
// Which session a process the session launcher started belongs to. Such a
// process runs in no login session of its own (it descends from the service),
// so its session is the one the launcher put in "sessions/launched/<pid>" before
// it became the agent. The record names the process's start time as well: a
// record whose process is gone, and whose pid a later process took, says
// nothing of that process. Only the machine's owner writes records; every
// program reads them, so all process tables agree.
//
// The record, replaced whole:
//     KestrovaLaunch<TAB>1
//     Start<TAB><start time in clock ticks since boot, /proc/<pid>/stat>
//     Session<TAB><session id>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/WinTypes.h"

namespace plat::sec {

// "sessions/launched", relative to the state root.
inline constexpr const char* kLaunchRecordFolder = "sessions/launched";

// The variable the launcher sets to the session's decimal id. Whatever the
// launched process starts inherits it (the record names the launched process
// alone), so a program takes its own session from it when no record names it;
// the same name as platform/window's kSessionVariable, which picks the desktop
// from it. Only a process's own view: nobody trusts another's environment.
inline constexpr char kLaunchedSessionVariable[] = "KESTROVA_SESSION";

// The session that variable names in this process's environment; nullopt when it
// is unset or is not a session id (0, or not a plain decimal below 2^32 - 1).
std::optional<DWORD> SessionNamedByEnvironment();

// The process's start time as the kernel gives it (field 22 of <procRoot>/<pid>/stat).
std::optional<std::uint64_t> ProcessStartTime(DWORD pid, const std::string& procRoot = "/proc");

// Records the process (read from /proc now) as running in the session.
DWORD WriteLaunchRecord(DWORD pid, DWORD sessionId);
// ERROR_SUCCESS also when there is no record.
DWORD RemoveLaunchRecord(DWORD pid);

// The session of the record of pid, when the process of that pid in procRoot is
// the one recorded; nullopt otherwise (no record, a damaged one, another process).
std::optional<DWORD> LaunchedSessionOf(DWORD pid, const std::string& procRoot = "/proc");

// The session a record's text gives the process that started at startTime;
// nullopt for a damaged record or one of another start.
std::optional<DWORD> SessionInLaunchRecord(std::string_view text, std::uint64_t startTime);

// A live process the launcher started in the session that runs as uid (its real
// uid): its pid, the lowest when there are several; nullopt when none does. A
// record whose process has ended is removed on the way when the caller is the
// machine's owner: a service that ended without reaping its agents left it.
std::optional<DWORD> LaunchedProcessIn(DWORD sessionId, uid_t uid, const std::string& procRoot = "/proc");

} // namespace plat::sec
