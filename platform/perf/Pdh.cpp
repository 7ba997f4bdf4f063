#include "platform/perf/Pdh.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/perf/ProcReaders.h"

enum class CounterKind { Processor, Disk, Network };

struct PdhCounter {
    PdhQuery* query = nullptr;
    std::u16string path;
    CounterKind kind = CounterKind::Processor;
    std::unique_ptr<plat::perf::ProcFile> source;
    PDH_RAW_COUNTER raw;
};

struct PdhQuery {
    std::vector<PdhCounter*> counters; // owned
};

namespace plat {
namespace {

using perf::ProcFile;

// Buffers per source: room for some hundreds of processors or disk devices.
constexpr std::size_t kStatBuffer = 128 * 1024;
constexpr std::size_t kDiskStatsBuffer = 128 * 1024;
constexpr std::size_t kSnmpBuffer = 16 * 1024;

constexpr std::int64_t k100nsPerMillisecond = 10000;

struct CounterDef {
    const char16_t* path;
    CounterKind kind;
};
const CounterDef kCounters[] = {
    {u"\\Processor(_Total)\\% Processor Time", CounterKind::Processor},
    {u"\\PhysicalDisk(_Total)\\% Disk Time", CounterKind::Disk},
    {u"\\IP\\Datagrams/sec", CounterKind::Network},
    {u"\\IPv4\\Datagrams/sec", CounterKind::Network},
};

struct ObjectDef {
    const char16_t* name;
    DWORD index;
    CounterKind kind;
};
const ObjectDef kObjects[] = {
    {u"Processor", 238, CounterKind::Processor},
    {u"PhysicalDisk", 234, CounterKind::Disk},
    {u"IP", 546, CounterKind::Network},
    {u"IPv4", 546, CounterKind::Network},
};

struct Injection {
    PerfOp op;
    PDH_STATUS code;
    std::u16string pathContains;
    int count;
};

std::mutex g_mutex; // guards everything below and every query and counter
std::unordered_set<const void*> g_queries;
std::unordered_set<const void*> g_counters;
PerfSourcePaths g_paths;
std::vector<Injection> g_injections;
std::atomic<bool> g_anyInjection{false};

bool ContainsNoCase(std::u16string_view text, std::u16string_view part)
{
    if (part.size() > text.size()) return false;
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
        if (EqualsNoCase(text.substr(i, part.size()), part)) return true;
    return false;
}

// The injected status for the call, or 0. Called with g_mutex held.
PDH_STATUS InjectedLocked(PerfOp op, std::u16string_view path)
{
    if (!g_anyInjection.load(std::memory_order_relaxed)) return 0;
    for (auto it = g_injections.begin(); it != g_injections.end(); ++it) {
        if (it->op != op || !ContainsNoCase(path, it->pathContains)) continue;
        PDH_STATUS code = it->code;
        if (it->count > 0 && --it->count == 0) {
            g_injections.erase(it);
            g_anyInjection = !g_injections.empty();
        }
        return code;
    }
    return 0;
}

const std::string& SourcePathLocked(CounterKind kind)
{
    switch (kind) {
    case CounterKind::Processor: return g_paths.stat;
    case CounterKind::Disk: return g_paths.diskstats;
    case CounterKind::Network: break;
    }
    return g_paths.snmp;
}

// The processor and network lines lead their files; every disk line counts.
std::unique_ptr<ProcFile> MakeSource(CounterKind kind)
{
    switch (kind) {
    case CounterKind::Processor: return std::make_unique<ProcFile>(kStatBuffer, ProcFile::Extent::Head);
    case CounterKind::Disk: return std::make_unique<ProcFile>(kDiskStatsBuffer, ProcFile::Extent::Whole);
    case CounterKind::Network: break;
    }
    return std::make_unique<ProcFile>(kSnmpBuffer, ProcFile::Extent::Head);
}

std::int64_t HundredNsPerClockTick()
{
    static const std::int64_t value = [] {
        long hz = ::sysconf(_SC_CLK_TCK);
        return hz > 0 ? static_cast<std::int64_t>(kTicksPerSecond) / hz : 100000;
    }();
    return value;
}

// Reads the counter's source into a raw sample stamped with now.
void Sample(PdhCounter& counter, std::uint64_t now)
{
    PDH_RAW_COUNTER raw;
    raw.TimeStamp = now;
    raw.SecondValue = static_cast<std::int64_t>(now);
    raw.MultiCount = 1;
    std::string_view text;
    if (counter.source->Read(&text) != ERROR_SUCCESS) {
        raw.CStatus = static_cast<DWORD>(PDH_CSTATUS_NO_OBJECT);
        counter.raw = raw;
        return;
    }
    bool parsed = false;
    switch (counter.kind) {
    case CounterKind::Processor: {
        perf::CpuTimes cpu;
        parsed = perf::ParseProcStat(text, &cpu);
        raw.FirstValue = static_cast<std::int64_t>(cpu.idleTicks) * HundredNsPerClockTick();
        raw.MultiCount = cpu.cpuCount;
        break;
    }
    case CounterKind::Disk: {
        perf::DiskTimes disk;
        parsed = perf::ParseDiskStats(text, &disk);
        raw.FirstValue = static_cast<std::int64_t>(disk.ioMilliseconds) * k100nsPerMillisecond;
        break;
    }
    case CounterKind::Network: {
        std::uint64_t datagrams = 0;
        parsed = perf::ParseNetSnmp(text, &datagrams);
        raw.FirstValue = static_cast<std::int64_t>(datagrams);
        break;
    }
    }
    raw.CStatus = parsed ? static_cast<DWORD>(PDH_CSTATUS_VALID_DATA) : static_cast<DWORD>(PDH_CSTATUS_INVALID_DATA);
    counter.raw = raw;
}

bool SampleOk(const PDH_RAW_COUNTER& r)
{
    return r.CStatus == static_cast<DWORD>(PDH_CSTATUS_VALID_DATA) ||
           r.CStatus == static_cast<DWORD>(PDH_CSTATUS_NEW_DATA);
}

// The counter's value between two samples; false when it cannot be computed.
bool ValueBetween(CounterKind kind, const PDH_RAW_COUNTER& a, const PDH_RAW_COUNTER& b, double* value)
{
    if (!SampleOk(a) || !SampleOk(b)) return false;
    std::int64_t dt = b.SecondValue - a.SecondValue;
    std::int64_t dv = b.FirstValue - a.FirstValue;
    if (dt <= 0 || dv < 0) return false;
    switch (kind) {
    case CounterKind::Processor: {
        double processors = b.MultiCount > 0 ? b.MultiCount : 1;
        double busy = 100.0 * (1.0 - static_cast<double>(dv) / (static_cast<double>(dt) * processors));
        *value = std::clamp(busy, 0.0, 100.0);
        return true;
    }
    case CounterKind::Disk:
        *value = 100.0 * static_cast<double>(dv) / static_cast<double>(dt);
        return true;
    case CounterKind::Network:
        *value = static_cast<double>(dv) * static_cast<double>(kTicksPerSecond) / static_cast<double>(dt);
        return true;
    }
    return false;
}

} // namespace

PDH_STATUS PdhOpenQuery(const char16_t* dataSource, std::uintptr_t, PDH_HQUERY* query)
{
    if (!query || dataSource) return PDH_INVALID_ARGUMENT;
    *query = nullptr;
    std::lock_guard lock(g_mutex);
    if (PDH_STATUS e = InjectedLocked(PerfOp::OpenQuery, u"")) return e;
    auto q = std::make_unique<PdhQuery>();
    g_queries.insert(q.get());
    *query = q.release();
    return 0;
}

PDH_STATUS PdhCloseQuery(PDH_HQUERY query)
{
    std::lock_guard lock(g_mutex);
    if (!g_queries.erase(query)) return PDH_INVALID_HANDLE;
    for (PdhCounter* c : query->counters) {
        g_counters.erase(c);
        delete c;
    }
    delete query;
    return 0;
}

PDH_STATUS PdhAddCounter(PDH_HQUERY query, std::u16string_view fullPath, std::uintptr_t, PDH_HCOUNTER* counter)
{
    if (!counter) return PDH_INVALID_ARGUMENT;
    *counter = nullptr;
    std::lock_guard lock(g_mutex);
    if (!g_queries.count(query)) return PDH_INVALID_HANDLE;
    if (PDH_STATUS e = InjectedLocked(PerfOp::AddCounter, fullPath)) return e;
    const CounterDef* def = nullptr;
    for (const auto& d : kCounters)
        if (EqualsNoCase(fullPath, d.path)) def = &d;
    if (!def) return PDH_CSTATUS_NO_COUNTER;

    auto c = std::make_unique<PdhCounter>();
    c->query = query;
    c->path = def->path;
    c->kind = def->kind;
    c->raw.CStatus = static_cast<DWORD>(PDH_CSTATUS_INVALID_DATA);
    c->source = MakeSource(def->kind);
    if (c->source->Open(SourcePathLocked(def->kind)) != ERROR_SUCCESS) return PDH_CSTATUS_NO_OBJECT;
    // A source that does not read as expected is refused now rather than failing
    // every sample later.
    Sample(*c, Clock().Monotonic());
    if (!SampleOk(c->raw)) return PDH_CSTATUS_NO_COUNTER;
    c->raw.CStatus = static_cast<DWORD>(PDH_CSTATUS_INVALID_DATA);

    query->counters.push_back(c.get());
    g_counters.insert(c.get());
    *counter = c.release();
    return 0;
}

PDH_STATUS PdhRemoveCounter(PDH_HCOUNTER counter)
{
    std::lock_guard lock(g_mutex);
    if (!g_counters.erase(counter)) return PDH_INVALID_HANDLE;
    auto& list = counter->query->counters;
    list.erase(std::find(list.begin(), list.end(), counter));
    delete counter;
    return 0;
}

PDH_STATUS PdhCollectQueryData(PDH_HQUERY query)
{
    std::lock_guard lock(g_mutex);
    if (!g_queries.count(query)) return PDH_INVALID_HANDLE;
    if (PDH_STATUS e = InjectedLocked(PerfOp::Collect, u"")) return e;
    if (query->counters.empty()) return PDH_NO_DATA;
    std::uint64_t now = Clock().Monotonic();
    for (PdhCounter* c : query->counters) Sample(*c, now);
    return 0;
}

PDH_STATUS PdhGetRawCounterValue(PDH_HCOUNTER counter, DWORD* type, PDH_RAW_COUNTER* value)
{
    if (!value) return PDH_INVALID_ARGUMENT;
    std::lock_guard lock(g_mutex);
    if (!g_counters.count(counter)) return PDH_INVALID_HANDLE;
    if (PDH_STATUS e = InjectedLocked(PerfOp::GetRaw, counter->path)) return e;
    *value = counter->raw;
    if (PDH_STATUS e = InjectedLocked(PerfOp::RawStatus, counter->path)) value->CStatus = static_cast<DWORD>(e);
    if (type) {
        switch (counter->kind) {
        case CounterKind::Processor: *type = PERF_100NSEC_TIMER_INV; break;
        case CounterKind::Disk: *type = PERF_PRECISION_100NS_TIMER; break;
        case CounterKind::Network: *type = PERF_COUNTER_COUNTER; break;
        }
    }
    return 0;
}

PDH_STATUS PdhComputeCounterStatistics(PDH_HCOUNTER counter, DWORD format, DWORD firstEntry, DWORD numEntries,
                                       const PDH_RAW_COUNTER* rawValues, PDH_STATISTICS* stats)
{
    if (!stats || !rawValues || !(format & PDH_FMT_DOUBLE)) return PDH_INVALID_ARGUMENT;
    if (numEntries > 0 && firstEntry >= numEntries) return PDH_INVALID_ARGUMENT;
    CounterKind kind;
    PDH_STATUS injectedMean = 0;
    {
        std::lock_guard lock(g_mutex);
        if (!g_counters.count(counter)) return PDH_INVALID_HANDLE;
        if (PDH_STATUS e = InjectedLocked(PerfOp::Statistics, counter->path)) return e;
        injectedMean = InjectedLocked(PerfOp::MeanStatus, counter->path);
        kind = counter->kind;
    }
    PDH_STATISTICS result;
    result.dwFormat = format;
    result.count = numEntries;
    auto at = [&](DWORD k) -> const PDH_RAW_COUNTER& { return rawValues[(firstEntry + k) % numEntries]; };
    bool valid = numEntries >= 2;
    double minimum = 0, maximum = 0;
    for (DWORD k = 0; valid && k + 1 < numEntries; ++k) {
        double v = 0;
        valid = ValueBetween(kind, at(k), at(k + 1), &v);
        minimum = k == 0 ? v : std::min(minimum, v);
        maximum = k == 0 ? v : std::max(maximum, v);
    }
    double mean = 0;
    if (valid) valid = ValueBetween(kind, at(0), at(numEntries - 1), &mean);
    DWORD status = valid ? static_cast<DWORD>(PDH_CSTATUS_VALID_DATA) : static_cast<DWORD>(PDH_CSTATUS_INVALID_DATA);
    result.min = {status, valid ? minimum : 0.0};
    result.max = {status, valid ? maximum : 0.0};
    result.mean = {status, valid ? mean : 0.0};
    if (injectedMean) result.mean.CStatus = static_cast<DWORD>(injectedMean);
    *stats = result;
    return 0;
}

PDH_STATUS PdhLookupPerfIndexByName(const char16_t* machine, std::u16string_view name, DWORD* index)
{
    if (!index || machine) return PDH_INVALID_ARGUMENT;
    std::string path;
    DWORD found = 0;
    {
        std::lock_guard lock(g_mutex);
        if (PDH_STATUS e = InjectedLocked(PerfOp::LookupIndex, name)) return e;
        const ObjectDef* def = nullptr;
        for (const auto& d : kObjects)
            if (EqualsNoCase(name, d.name)) def = &d;
        if (!def) return PDH_CSTATUS_NO_OBJECT;
        path = SourcePathLocked(def->kind);
        found = def->index;
    }
    if (::access(path.c_str(), R_OK) != 0) return PDH_CSTATUS_NO_OBJECT;
    *index = found;
    return 0;
}

void PerfSetSourcePaths(const PerfSourcePaths& paths)
{
    std::lock_guard lock(g_mutex);
    g_paths = paths;
}

PerfSourcePaths PerfGetSourcePaths()
{
    std::lock_guard lock(g_mutex);
    return g_paths;
}

void PerfInjectFailure(PerfOp op, PDH_STATUS code, std::u16string pathContains, int count)
{
    if (count == 0) return;
    std::lock_guard lock(g_mutex);
    g_injections.push_back({op, code, std::move(pathContains), count});
    g_anyInjection = true;
}

void PerfClearInjectedFailures()
{
    std::lock_guard lock(g_mutex);
    g_injections.clear();
    g_anyInjection = false;
}

} // namespace plat
