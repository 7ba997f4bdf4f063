// The event store under load: saving events (alone and while commits run), commits
// of 1 to 10,000 rows, hourly and daily rollup walks over a year of events next to
// a bare SQLite scan of the same rows, the consistency check and the truncation at
// the store's limits, and the file's size.
//
// Data sets of a year of events are built once per process, when a benchmark
// first asks for them, in a temporary folder removed at exit. The default sizes
// keep a smoke run to a few seconds; KESTROVA_BENCH_FULL=1 adds the sizes of the
// figures in the README (100,000 and 500,000 events, the 500,000-event and
// 75,000-exception limits).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/StringHelpers.h"
#include "kestrovaqx/Store/EventStore.h"
#include "kestrovaqx/Store/RollupVisitor.h"
#include "platform/base/Clock.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kYearStart = 1704067200; // 2024-01-01 00:00 UTC
constexpr std::int64_t kYearSeconds = 365 * 86400;
constexpr std::int64_t kCommitBatch = 10000;

bool FullSizes()
{
    const char* value = std::getenv("KESTROVA_BENCH_FULL");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// The process's scratch folder, with its own state root; TZ is a zone with
// daylight saving time, so the walks cross two clock changes a year.
class Scratch {
public:
    static Scratch& Get()
    {
        static Scratch scratch;
        return scratch;
    }
    ~Scratch()
    {
        std::error_code ec;
        if (!m_path.empty()) fs::remove_all(m_path, ec);
    }
    // A new empty folder under the scratch folder.
    fs::path NewFolder(const std::string& name)
    {
        const fs::path folder = m_path / (name + "-" + std::to_string(++m_count));
        fs::create_directories(folder);
        return folder;
    }

private:
    Scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "kestrova-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data())) m_path = pattern;
        ::setenv("KESTROVA_ROOT", m_path.c_str(), 1);
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
    }
    fs::path m_path;
    int m_count = 0;
};

bool MainsPower(SYSTEM_POWER_STATUS* status)
{
    *status = SYSTEM_POWER_STATUS{};
    status->ACLineStatus = AC_LINE_ONLINE;
    status->BatteryFlag = BATTERY_FLAG_NO_BATTERY;
    return true;
}

std::unique_ptr<CEventStore> OpenStore(const fs::path& folder, plat::IClock* clock)
{
    auto store = std::make_unique<CEventStore>(clock, MainsPower);
    store->Open(FromUtf8(folder.string()), CEventStore::kFileName);
    return store;
}

// A working day's worth of state changes, over and over.
constexpr std::int32_t kEventCycle[] = {EventResume,   EventUserActive, EventDisplayOn, EventUserIdle,
                                        EventDisplayOff, EventUserActive, EventDisplayOn, EventUserIdle,
                                        EventDisplayOff, EventSuspend};

// A store holding `events` events and `exceptions` exceptions spread evenly over
// the year from kYearStart, committed in batches of 10,000.
struct DataSet {
    fs::path folder;
    std::int64_t events = 0;
    std::int64_t lastSequence = 0;
    std::int64_t yearEnd = 0;
    fs::path File() const { return folder / "EventStore.dat"; }
};

const DataSet& YearOfEvents(std::int64_t events, std::int64_t exceptions)
{
    static std::map<std::pair<std::int64_t, std::int64_t>, DataSet> built;
    auto found = built.find({events, exceptions});
    if (found != built.end()) return found->second;

    DataSet data;
    data.folder = Scratch::Get().NewFolder("year-" + std::to_string(events) + "-" + std::to_string(exceptions));
    data.yearEnd = kYearStart + kYearSeconds;
    {
        plat::ManualClock clock(plat::FileTimeFromUnixSeconds(kYearStart));
        auto store = OpenStore(data.folder, &clock);
        store->StartStoringEvents(CTimeStamp(kYearStart, 60));
        store->CommitEventStates(CTimeStamp(kYearStart, 60));
        const std::int64_t toSave = events - store->GetNumEvents(); // storage start counts too
        const std::int64_t step = kYearSeconds / std::max<std::int64_t>(toSave + exceptions, 1);
        std::int64_t t = kYearStart;
        std::int64_t savedEvents = 0, savedExceptions = 0;
        while (savedEvents < toSave || savedExceptions < exceptions) {
            t += step;
            // Exceptions interleaved with the events at their share of the rows.
            if (savedExceptions < exceptions && savedExceptions * (toSave + 1) <= savedEvents * exceptions) {
                CExceptionRecord record(ExcGeneralError, u"bench", u"A benchmark's exception record.");
                record.SetTime(CTimeStamp(t, 60));
                store->SaveException(record);
                ++savedExceptions;
            } else {
                store->SaveEvent(kEventCycle[savedEvents % std::size(kEventCycle)], CauseNone, CTimeStamp(t, 60));
                ++savedEvents;
            }
            if ((savedEvents + savedExceptions) % kCommitBatch == 0) store->CommitEventStates(CTimeStamp(t, 60));
        }
        store->CommitEventStates(CTimeStamp(data.yearEnd, 60));
        data.events = store->GetNumEvents();
        data.lastSequence = store->GetLastCommitPoint().GetHighSequenceNumber();
    }
    return built.emplace(std::make_pair(events, exceptions), data).first->second;
}

// Per-call latencies in nanoseconds, reported as percentiles.
void ReportLatencies(benchmark::State& state, std::vector<std::int64_t>& nanos)
{
    if (nanos.empty()) return;
    std::sort(nanos.begin(), nanos.end());
    auto at = [&](double q) { return static_cast<double>(nanos[static_cast<std::size_t>(q * (nanos.size() - 1))]); };
    state.counters["p50_ns"] = at(0.50);
    state.counters["p99_ns"] = at(0.99);
    state.counters["max_ns"] = static_cast<double>(nanos.back());
}

// One SaveEvent, timed per call; the queue is committed (untimed) every 10,000.
void SaveEvents(benchmark::State& state, CEventStore& store, bool commitBetween)
{
    std::vector<std::int64_t> nanos;
    nanos.reserve(1 << 16);
    std::int64_t saved = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        store.SaveEvent(kEventCycle[saved % std::size(kEventCycle)], CauseNone, CTimeStamp());
        const auto took = std::chrono::steady_clock::now() - start;
        if (nanos.size() < (1u << 20)) nanos.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
        if (commitBetween && ++saved % kCommitBatch == 0) {
            state.PauseTiming();
            store.CommitEventStates(CTimeStamp());
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    ReportLatencies(state, nanos);
}

void BM_SaveEvent(benchmark::State& state)
{
    auto store = OpenStore(Scratch::Get().NewFolder("save"), nullptr);
    store->StartStoringEvents(CTimeStamp());
    SaveEvents(state, *store, true);
}
BENCHMARK(BM_SaveEvent);

// Savers only take the queue lock: a commit writing to disk must not hold them up.
void BM_SaveEventDuringCommit(benchmark::State& state)
{
    auto store = OpenStore(Scratch::Get().NewFolder("save-commit"), nullptr);
    store->StartStoringEvents(CTimeStamp());
    std::int64_t commits = 0;
    {
        std::jthread committer([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                store->CommitEventStates(CTimeStamp());
                ++commits;
            }
        });
        SaveEvents(state, *store, false);
    }
    state.counters["commits"] = static_cast<double>(commits);
}
BENCHMARK(BM_SaveEventDuringCommit)->UseRealTime();

void BM_CommitEventStates(benchmark::State& state)
{
    const std::int64_t rows = state.range(0);
    auto store = OpenStore(Scratch::Get().NewFolder("commit"), nullptr);
    store->StartStoringEvents(CTimeStamp());
    store->CommitEventStates(CTimeStamp());
    std::int64_t saved = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::int64_t i = 0; i < rows; ++i) {
            store->SaveEvent(kEventCycle[saved++ % std::size(kEventCycle)], CauseNone, CTimeStamp());
        }
        state.ResumeTiming();
        store->CommitEventStates(CTimeStamp());
    }
    state.SetItemsProcessed(state.iterations() * rows);
}
// Wall-clock time: a commit spends most of it waiting for fsync, not on a CPU.
BENCHMARK(BM_CommitEventStates)->RangeMultiplier(10)->Range(1, 10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

class CountingRollupVisitor : public CRollupVisitor {
public:
    using CRollupVisitor::CRollupVisitor;
    void OnRollupRecord(const CRollupRecord& record, const CCommitPoint&) override
    {
        ++records;
        benchmark::DoNotOptimize(record.CPUOn);
    }
    std::int64_t records = 0;
};

// args: events over the year, hourly (1) or daily (0).
void BM_RollupWalk(benchmark::State& state)
{
    const DataSet& data = YearOfEvents(state.range(0), 0);
    const bool hourly = state.range(1) != 0;
    plat::ManualClock clock(plat::FileTimeFromUnixSeconds(data.yearEnd));
    auto store = OpenStore(data.folder, &clock);
    const CCommitPoint last = store->GetLastCommitPoint();
    std::int64_t records = 0;
    for (auto _ : state) {
        CountingRollupVisitor visitor(hourly);
        CCommitPoint from(StateRollupCommit);
        store->VisitEvents(from, last, visitor);
        records = visitor.records;
    }
    state.SetItemsProcessed(state.iterations() * data.events);
    state.counters["records"] = static_cast<double>(records);
    state.SetLabel(hourly ? "hourly" : "daily");
}

// The walk's reference: the same query over the same rows with the bare SQLite
// API, each column read once, no records built and no visitor called.
void BM_EventScan(benchmark::State& state)
{
    const DataSet& data = YearOfEvents(state.range(0), 0);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(data.File().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        state.SkipWithError("cannot open the data set");
        return;
    }
    std::int64_t rows = 0;
    for (auto _ : state) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare16_v2(db, CEventStore::kVisitEventsQuery, -1, &statement, nullptr) != SQLITE_OK) {
            state.SkipWithError("cannot prepare the walk's query");
            break;
        }
        // The walk's range: from a point never moved (0) to the last commit.
        sqlite3_bind_int64(statement, 1, 0);
        sqlite3_bind_int64(statement, 2, data.lastSequence);
        sqlite3_bind_int64(statement, 3, CTimeStamp::kOffsetNotSet);
        std::int64_t sum = 0;
        rows = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            for (int column = 0; column < 5; ++column) sum += sqlite3_column_int64(statement, column);
            ++rows;
        }
        sqlite3_finalize(statement);
        benchmark::DoNotOptimize(sum);
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * rows);
}

// Each size's walks, hourly and daily, then the bare scan of the same rows, so the
// three print together.
[[maybe_unused]] const bool kWalksRegistered = [] {
    std::vector<std::int64_t> sizes = {10000};
    if (FullSizes()) sizes = {100000, 500000};
    for (std::int64_t size : sizes) {
        for (std::int64_t hourly : {1, 0}) {
            benchmark::RegisterBenchmark("BM_RollupWalk", BM_RollupWalk)
                ->Args({size, hourly})
                ->ArgNames({"events", "hourly"})
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark("BM_EventScan", BM_EventScan)
            ->Arg(size)
            ->ArgName("events")
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

// A copy of a data set's file in a new folder, opened with the clock at the
// year's end, for benchmarks that change the store.
std::unique_ptr<CEventStore> OpenCopy(const DataSet& data, plat::IClock& clock)
{
    const fs::path folder = Scratch::Get().NewFolder("copy");
    fs::copy_file(data.File(), folder / "EventStore.dat");
    return OpenStore(folder, &clock);
}

// Clean checks every event since the last check: here the whole year.
void BM_Clean(benchmark::State& state)
{
    const DataSet& data = YearOfEvents(state.range(0), 0);
    plat::ManualClock clock(plat::FileTimeFromUnixSeconds(data.yearEnd));
    for (auto _ : state) {
        state.PauseTiming();
        auto store = OpenCopy(data, clock);
        state.ResumeTiming();
        benchmark::DoNotOptimize(store->Clean());
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * data.events);
}

// The store at its limits (500,000 events, 75,000 exceptions) plus one more
// commit of 1% of each: the truncation deletes that 1% again. Smaller sizes stay
// under the limits and time the check alone.
void BM_TruncateIfNeeded(benchmark::State& state)
{
    const std::int64_t events = state.range(0);
    const std::int64_t exceptions = events * CEventStore::kMaxExceptions / CEventStore::kMaxEvents;
    const DataSet& data = YearOfEvents(events, exceptions);
    plat::ManualClock clock(plat::FileTimeFromUnixSeconds(data.yearEnd));
    for (auto _ : state) {
        state.PauseTiming();
        auto store = OpenCopy(data, clock);
        store->StartStoringEvents(CTimeStamp(data.yearEnd, 60));
        for (std::int64_t i = 0; i < events / 100; ++i) {
            store->SaveEvent(kEventCycle[i % std::size(kEventCycle)], CauseNone, CTimeStamp(data.yearEnd + 1, 60));
        }
        for (std::int64_t i = 0; i < exceptions / 100; ++i) {
            CExceptionRecord record(ExcGeneralError, u"bench", u"One more exception record.");
            record.SetTime(CTimeStamp(data.yearEnd + 1, 60));
            store->SaveException(record);
        }
        store->CommitEventStates(CTimeStamp(data.yearEnd + 2, 60));
        state.ResumeTiming();
        store->TruncateIfNeeded();
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.SetLabel(events >= CEventStore::kMaxEvents ? "over the limits by 1%" : "under the limits");
}

void LimitSizes(benchmark::internal::Benchmark* b)
{
    b->Arg(10000);
    if (FullSizes()) b->Arg(CEventStore::kMaxEvents);
}
BENCHMARK(BM_Clean)->Apply(LimitSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TruncateIfNeeded)->Apply(LimitSizes)->Unit(benchmark::kMillisecond);

// Not a timing: the file's size for a year of events, per 100,000 events.
void BM_StoreSize(benchmark::State& state)
{
    const DataSet& data = YearOfEvents(state.range(0), 0);
    std::uintmax_t bytes = 0;
    for (auto _ : state) benchmark::DoNotOptimize(bytes = fs::file_size(data.File()));
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["bytes_per_100k_events"] = static_cast<double>(bytes) * 100000.0 / static_cast<double>(data.events);
}
BENCHMARK(BM_StoreSize)->Apply([](benchmark::internal::Benchmark* b) {
    b->Arg(10000);
    if (FullSizes()) b->Arg(100000)->Arg(500000);
});

} // namespace
