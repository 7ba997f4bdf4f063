#pragma once
// The service's own log files as the server fetches them: as many as fit in one
// message of at most kTraceLogsLimit bytes, where each file counts
// kTraceLogEntryOverhead bytes plus the bytes of it that are sent.
#include <cstdint>
#include <string>
#include <vector>

#include "pelluvin/messages/MonitoringDataMsgs.h"

inline constexpr std::uint64_t kTraceLogsLimit = 2097144;
inline constexpr std::uint64_t kTraceLogEntryOverhead = 528;

// The files in list order while more than the overhead remains: each whole, or
// its first bytes up to the limit (then the rest of the list is left out). Only
// the bytes sent are read. A file that cannot be opened or read, or whose path is
// longer than a path of the message holds, is skipped with an error line.
std::vector<TraceLogFile> CollectTraceLogs(const std::vector<std::u16string>& paths);
