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
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/WinTypes.h"

namespace plat::sec {

// "sessions/launched", relative to the state root.
inline constexpr const char* kLaunchRecordFolder = "sessions/launched";

// The process's start time as the kernel gives it (field 22 of <procRoot>/<pid>/stat).
std::optional<std::uint64_t> ProcessStartTime(DWORD pid, const std::string& procRoot = "/proc");

// Records the process (read from /proc now) as running in the session.
DWORD WriteLaunchRecord(DWORD pid, DWORD sessionId);
// ERROR_SUCCESS also when there is no record.
DWORD RemoveLaunchRecord(DWORD pid);

// The session of the record of pid, when the process of that pid in procRoot is
// the one recorded; nullopt otherwise (no record, a damaged one, another process).
std::optional<DWORD> LaunchedSessionOf(DWORD pid, const std::string& procRoot = "/proc");

} // namespace plat::sec
