#pragma once
// Performance counters in the shape of the Performance Data Helper: a query holds
// counters; each collection takes one raw sample of every counter; statistics turn
// a ring of raw samples into a mean. The data comes from /proc (see README.md).
//
// Every call answers with a PDH status (0 for success) and is thread-safe. Handles
// are checked against the live ones, so a closed or made-up handle gives
// PDH_INVALID_HANDLE, never a crash.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/WinTypes.h"

using PDH_STATUS = LONG;

struct PdhQuery;
struct PdhCounter;
using PDH_HQUERY = PdhQuery*;
using PDH_HCOUNTER = PdhCounter*;

// Statuses. A raw sample's or a formatted value's own status (CStatus) uses the
// first four; the calls answer with all of them.
inline constexpr PDH_STATUS PDH_CSTATUS_VALID_DATA = 0;
inline constexpr PDH_STATUS PDH_CSTATUS_NEW_DATA = 1;
inline constexpr PDH_STATUS PDH_NO_DATA = static_cast<PDH_STATUS>(0x800007D5u);
// A value that cannot be computed: a counter or its time base went backwards, or a
// sample in the range failed.
inline constexpr PDH_STATUS PDH_CSTATUS_INVALID_DATA = static_cast<PDH_STATUS>(0x800007D8u);
inline constexpr PDH_STATUS PDH_CSTATUS_NO_OBJECT = static_cast<PDH_STATUS>(0xC0000BB8u);
inline constexpr PDH_STATUS PDH_CSTATUS_NO_COUNTER = static_cast<PDH_STATUS>(0xC0000BB9u);
inline constexpr PDH_STATUS PDH_INVALID_HANDLE = static_cast<PDH_STATUS>(0xC0000BBCu);
inline constexpr PDH_STATUS PDH_INVALID_ARGUMENT = static_cast<PDH_STATUS>(0xC0000BBDu);

// Formats of PdhComputeCounterStatistics; only double is supported.
inline constexpr DWORD PDH_FMT_DOUBLE = 0x00000200;

// Counter types that PdhGetRawCounterValue reports.
inline constexpr DWORD PERF_COUNTER_COUNTER = 0x10410400;       // events per second
inline constexpr DWORD PERF_100NSEC_TIMER_INV = 0x21510500;     // 100 - percentage of idle time
inline constexpr DWORD PERF_PRECISION_100NS_TIMER = 0x20570500; // percentage of busy time

// One raw sample. TimeStamp and SecondValue are the monotonic clock in 100-ns
// units (SecondValue is the time base of every counter here). FirstValue: idle time
// of all processors together in 100-ns units (processor), busy time summed over the
// disks in 100-ns units (disk), datagrams received and sent (network). MultiCount:
// the number of processors (processor), else 1.
struct PDH_RAW_COUNTER {
    DWORD CStatus = 0;
    std::uint64_t TimeStamp = 0;
    std::int64_t FirstValue = 0;
    std::int64_t SecondValue = 0;
    DWORD MultiCount = 0;
};

struct PDH_FMT_COUNTERVALUE {
    DWORD CStatus = 0;
    double doubleValue = 0;
};

struct PDH_STATISTICS {
    DWORD dwFormat = 0;
    DWORD count = 0;
    PDH_FMT_COUNTERVALUE min;
    PDH_FMT_COUNTERVALUE max;
    PDH_FMT_COUNTERVALUE mean;
};

namespace plat {

// A query on live data (dataSource must be null: there are no log files).
PDH_STATUS PdhOpenQuery(const char16_t* dataSource, std::uintptr_t userData, PDH_HQUERY* query);
// Closes the query with every counter still in it.
PDH_STATUS PdhCloseQuery(PDH_HQUERY query);

// Adds a counter by its full path:
//   \Processor(_Total)\% Processor Time, \PhysicalDisk(_Total)\% Disk Time,
//   \IP\Datagrams/sec, \IPv4\Datagrams/sec (compared without regard to case).
// PDH_CSTATUS_NO_COUNTER for any other path or a source whose content cannot be
// read as expected, PDH_CSTATUS_NO_OBJECT when the source file cannot be opened.
PDH_STATUS PdhAddCounter(PDH_HQUERY query, std::u16string_view fullPath, std::uintptr_t userData,
                         PDH_HCOUNTER* counter);
PDH_STATUS PdhRemoveCounter(PDH_HCOUNTER counter);

// Takes one raw sample of every counter of the query. PDH_NO_DATA when the query
// has no counters. A counter whose source cannot be read keeps a sample with a
// failing CStatus; the call itself still succeeds.
PDH_STATUS PdhCollectQueryData(PDH_HQUERY query);

// The counter's sample from the last collection (a failing CStatus before the
// first). type may be null.
PDH_STATUS PdhGetRawCounterValue(PDH_HCOUNTER counter, DWORD* type, PDH_RAW_COUNTER* value);

// Statistics over numEntries raw samples of the counter, starting at firstEntry
// and wrapping round the end of the array. min and max are taken over the values
// of consecutive samples; the mean is the value from the first to the last sample
// (the time-weighted mean). With fewer than two samples, or when any sample failed
// or any step went backwards, the three values carry PDH_CSTATUS_INVALID_DATA; the
// call itself succeeds. Percentages of the processor lie in 0..100; the others are
// not clamped.
PDH_STATUS PdhComputeCounterStatistics(PDH_HCOUNTER counter, DWORD format, DWORD firstEntry, DWORD numEntries,
                                       const PDH_RAW_COUNTER* rawValues, PDH_STATISTICS* stats);

// The index of a performance object ("Processor", "PhysicalDisk", "IP", "IPv4"),
// when its source can be opened; PDH_CSTATUS_NO_OBJECT otherwise. machine must be
// null (the local machine).
PDH_STATUS PdhLookupPerfIndexByName(const char16_t* machine, std::u16string_view name, DWORD* index);

// --- For tests --------------------------------------------------------------------

// Where the counters read from. Applies to counters added and lookups made
// afterwards. Process-wide.
struct PerfSourcePaths {
    std::string stat = "/proc/stat";
    std::string diskstats = "/proc/diskstats";
    std::string snmp = "/proc/net/snmp";
};
void PerfSetSourcePaths(const PerfSourcePaths& paths);
PerfSourcePaths PerfGetSourcePaths();

// The next `count` calls of the kind (count < 0: every call until cleared) fail
// with `code`. RawStatus and MeanStatus leave the call successful and put the code
// into the raw sample's or the mean's CStatus. With pathContains set, only calls on
// a counter whose path (or, for LookupIndex, an object whose name) contains it,
// compared without regard to case. Process-wide.
enum class PerfOp { OpenQuery, AddCounter, Collect, GetRaw, RawStatus, Statistics, MeanStatus, LookupIndex };
void PerfInjectFailure(PerfOp op, PDH_STATUS code, std::u16string pathContains = {}, int count = 1);
void PerfClearInjectedFailures();

} // namespace plat
