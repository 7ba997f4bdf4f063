// The machine's process table as the protected-application poll, the installer's
// stop of the client programs and QXExit's scans read it: the list of processes,
// one process looked up, and the list with every listed process looked up; beside
// them what any reader of /proc pays at the least: a bare scan (readdir, then one
// open, read and close of each process's status, or of its stat) and a bare read
// of one process's status.
//
// The processes are real: a pid namespace of the benchmark's own holding exactly
// 200 or 2,000 of them (a shell as its first process, the rest sleepers it
// starts), its /proc mounted in a temporary folder the table reads as its /proc
// root. That takes root (unshare and mount); elsewhere the benchmarks are
// skipped. The namespace ends when the program does (the shell waits on a pipe
// from it). The sizes of 2,000 are only registered when KESTROVA_BENCH_FULL=1 is
// set (starting the sleepers takes seconds).
//
// "First sight": a new table for each iteration, so every process is read as
// the table first reads it; otherwise one table is kept, as the service keeps
// its own, and read again and again.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/testsupport/StateRoot.h"
#include "platform/base/HangGuard.h"
#include "platform/identity/ProcessTable.h"

extern char** environ;

namespace {

// Shells above the sleeper a look-up looks up, below the namespace's first
// process: the look-up walks up their line (a session's programs are a few
// levels below the session's first).
constexpr int kLine = 6;

// A pid namespace with `count` processes in it, its /proc at Proc().
class SleeperMachine {
public:
    explicit SleeperMachine(int count)
    {
        if (::geteuid() != 0) {
            m_error = "needs root for a pid namespace and its /proc";
            return;
        }
        m_folder = (std::filesystem::temp_directory_path() / "kestrova-proc-XXXXXX").string();
        if (::mkdtemp(m_folder.data()) == nullptr) {
            m_error = "mkdtemp failed";
            m_folder.clear();
            return;
        }
        // The shell is the namespace's first process: when it ends, the kernel
        // ends the rest. It ends when the pipe from this program closes. Beside
        // the sleepers it starts a line of shells of kLine below it, the last of
        // which is the sleeper a look-up looks up: a lookup walks up that line.
        const std::string script =
            "if [ \"$1\" = line ]; then if [ \"$2\" -gt 0 ]; then /bin/sh -c \"$3\" sh line $(($2 - 1)) \"$3\"; "
            "else exec sleep 1000000; fi; exit; fi; "
            "mount -t proc proc \"$1\" || exit 1; i=0; while [ $i -lt \"$2\" ]; do "
            "sleep 1000000 </dev/null & i=$((i + 1)); done; "
            "/bin/sh -c \"$3\" sh line " + std::to_string(kLine) + " \"$3\" </dev/null & "
            "echo ready; read line; umount -l \"$1\"";
        // The first process, the line's shells and its sleeper, and the sleepers.
        const int sleepers = count - 1 - kLine - 1;
        std::vector<std::string> args{"/usr/bin/unshare", "--pid", "--fork",   "--kill-child",
                                      "/bin/sh",          "-c",    script,     "sh",
                                      m_folder,           std::to_string(sleepers), script};
        // The sleepers' environment as an ordinary process's, without a state root.
        std::vector<std::string> variables;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string_view(*e).rfind("KESTROVA_ROOT=", 0) != 0) variables.emplace_back(*e);
        int toShell[2], fromShell[2];
        if (::pipe2(toShell, O_CLOEXEC) != 0 || ::pipe2(fromShell, O_CLOEXEC) != 0) {
            m_error = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, toShell[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, fromShell[1], 1);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& v : variables) envp.push_back(v.data());
        envp.push_back(nullptr);
        const int rc = ::posix_spawn(&m_unshare, argv[0], &actions, nullptr, argv.data(), envp.data());
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(toShell[0]);
        ::close(fromShell[1]);
        m_toShell = toShell[1];
        if (rc != 0) {
            m_unshare = -1;
            ::close(fromShell[0]);
            m_error = "unshare could not be started";
            return;
        }
        char line[16] = {};
        ssize_t got = 0;
        while (got < 6) {
            const ssize_t n = ::read(fromShell[0], line + got, sizeof line - 1 - static_cast<std::size_t>(got));
            if (n <= 0) break;
            got += n;
        }
        ::close(fromShell[0]);
        if (std::string_view(line, static_cast<std::size_t>(got)).rfind("ready", 0) != 0) {
            m_error = "the pid namespace could not be made";
            return;
        }
        m_proc = m_folder;
        // Until every process stands as the cases read it: `count` of them, and
        // all but the first and the line's shells already sleep, the line's own
        // sleeper among them. A process is counted from its fork, before it has
        // become the program it runs, so the count alone is not enough. The bound
        // only guards against a hang: starting 2,000 on a loaded machine takes
        // a while.
        const int sleeping = count - 1 - kLine;
        const auto giveUp = std::chrono::steady_clock::now() + plat::testing::kHangGuard;
        Census census = Count();
        while (!(census.processes == count && census.sleeping == sleeping && census.target != 0) &&
               std::chrono::steady_clock::now() < giveUp) {
            ::usleep(20000);
            census = Count();
        }
        if (census.processes != count) {
            m_error = "the pid namespace holds " + std::to_string(census.processes) + " processes, not " +
                      std::to_string(count);
            return;
        }
        if (census.sleeping != sleeping || census.target == 0) {
            m_error = "the line's sleeper was not found";
            return;
        }
        m_target = census.target;
    }
    ~SleeperMachine()
    {
        if (m_toShell >= 0) ::close(m_toShell);
        if (m_unshare > 0) ::waitpid(m_unshare, nullptr, 0);
        if (!m_folder.empty()) {
            ::umount2(m_folder.c_str(), MNT_DETACH);
            ::rmdir(m_folder.c_str());
        }
    }
    SleeperMachine(const SleeperMachine&) = delete;
    SleeperMachine& operator=(const SleeperMachine&) = delete;

    const std::string& Error() const { return m_error; }
    const std::string& Proc() const { return m_proc; }
    DWORD Target() const { return m_target; }

    std::vector<DWORD> Pids() const
    {
        std::vector<DWORD> pids;
        if (DIR* dir = ::opendir(m_proc.c_str())) {
            while (const dirent* e = ::readdir(dir)) {
                char* end = nullptr;
                const unsigned long pid = std::strtoul(e->d_name, &end, 10);
                if (pid != 0 && *end == '\0') pids.push_back(static_cast<DWORD>(pid));
            }
            ::closedir(dir);
        }
        return pids;
    }

private:
    struct Census {
        int processes = 0;
        int sleeping = 0; // processes that run sleep already
        DWORD target = 0; // the line's sleeper: the one sleeper whose parent is not the first process
    };
    Census Count() const
    {
        Census census;
        for (DWORD pid : Pids()) {
            ++census.processes;
            std::ifstream stat(m_proc + "/" + std::to_string(pid) + "/stat");
            std::string self, name, state;
            DWORD parent = 0;
            stat >> self >> name >> state >> parent;
            if (name != "(sleep)") continue;
            ++census.sleeping;
            if (parent != 1) census.target = pid;
        }
        return census;
    }

    std::string m_error;
    std::string m_folder;
    std::string m_proc;
    pid_t m_unshare = -1;
    int m_toShell = -1;
    DWORD m_target = 0;
};

// One machine of each size for the whole run.
SleeperMachine& MachineOf(int count)
{
    static std::map<int, std::unique_ptr<SleeperMachine>> machines;
    auto& machine = machines[count];
    if (!machine) machine = std::make_unique<SleeperMachine>(count);
    return *machine;
}

// Null (and the benchmark skipped) without a machine of that size.
SleeperMachine* Ready(benchmark::State& state)
{
    SleeperMachine& machine = MachineOf(static_cast<int>(state.range(0)));
    if (!machine.Error().empty()) {
        state.SkipWithError(machine.Error().c_str());
        return nullptr;
    }
    return &machine;
}

// open, read to the end, close: what any reader of the file pays.
std::size_t BareRead(const std::string& path)
{
    static thread_local char buffer[8192];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    return total;
}

std::size_t BareScan(const std::string& proc, const char* file)
{
    std::size_t processes = 0;
    DIR* dir = ::opendir(proc.c_str());
    if (dir == nullptr) return 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        if (BareRead(proc + "/" + e->d_name + "/" + file) > 0) ++processes;
    }
    ::closedir(dir);
    return processes;
}

void BareScanOf(benchmark::State& state, const char* file)
{
    SleeperMachine* machine = Ready(state);
    if (machine == nullptr) return;
    std::size_t read = 0;
    for (auto _ : state) benchmark::DoNotOptimize(read = BareScan(machine->Proc(), file));
    state.counters["processes"] = static_cast<double>(read);
}

void BM_BareScanStatus(benchmark::State& state) { BareScanOf(state, "status"); }
void BM_BareScanStat(benchmark::State& state) { BareScanOf(state, "stat"); }

void BM_BareStatusRead(benchmark::State& state)
{
    SleeperMachine* machine = Ready(state);
    if (machine == nullptr) return;
    const std::string path = machine->Proc() + "/" + std::to_string(machine->Target()) + "/status";
    for (auto _ : state) benchmark::DoNotOptimize(BareRead(path));
}

// `look` with the one table kept, or with a new table for each iteration (first sight).
template <typename Look>
void WithTable(benchmark::State& state, SleeperMachine& machine, bool firstSight, Look look)
{
    testsupport::ScopedStateRoot root;
    const plat::sec::ProcProcessTable kept(machine.Proc());
    for (auto _ : state) {
        if (firstSight) {
            const plat::sec::ProcProcessTable table(machine.Proc());
            look(table);
        } else {
            look(kept);
        }
    }
}

void ProcessIds(benchmark::State& state, bool firstSight)
{
    SleeperMachine* machine = Ready(state);
    if (machine == nullptr) return;
    std::size_t listed = 0;
    WithTable(state, *machine, firstSight, [&](const plat::sec::ProcProcessTable& table) {
        const auto ids = table.ProcessIds();
        listed = ids.size();
        benchmark::DoNotOptimize(ids.data());
    });
    state.counters["listed"] = static_cast<double>(listed);
}

void Find(benchmark::State& state, bool firstSight)
{
    SleeperMachine* machine = Ready(state);
    if (machine == nullptr) return;
    WithTable(state, *machine, firstSight, [&](const plat::sec::ProcProcessTable& table) {
        auto record = table.Find(machine->Target());
        if (!record) state.SkipWithError("the sleeper was not found");
        benchmark::DoNotOptimize(record);
    });
}

void BM_ProcessIds(benchmark::State& state) { ProcessIds(state, false); }
void BM_ProcessIdsFirstSight(benchmark::State& state) { ProcessIds(state, true); }
void BM_Find(benchmark::State& state) { Find(state, false); }
void BM_FindFirstSight(benchmark::State& state) { Find(state, true); }

// The protected-application poll: the list, then each listed process looked up.
void BM_ProcessIdsAndFindEach(benchmark::State& state)
{
    SleeperMachine* machine = Ready(state);
    if (machine == nullptr) return;
    testsupport::ScopedStateRoot root;
    const plat::sec::ProcProcessTable table(machine->Proc());
    std::size_t listed = 0;
    for (auto _ : state) {
        const auto ids = table.ProcessIds();
        listed = ids.size();
        for (DWORD pid : ids) {
            auto record = table.Find(pid);
            benchmark::DoNotOptimize(record);
        }
    }
    state.counters["listed"] = static_cast<double>(listed);
}

void Sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(200);
    if (const char* full = std::getenv("KESTROVA_BENCH_FULL"); full != nullptr && std::string_view(full) == "1")
        b->Arg(2000);
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_BareScanStatus)->Apply(Sizes);
BENCHMARK(BM_BareScanStat)->Apply(Sizes);
BENCHMARK(BM_BareStatusRead)->Apply(Sizes);
BENCHMARK(BM_ProcessIds)->Apply(Sizes);
BENCHMARK(BM_ProcessIdsFirstSight)->Apply(Sizes);
BENCHMARK(BM_Find)->Apply(Sizes);
BENCHMARK(BM_FindFirstSight)->Apply(Sizes);
BENCHMARK(BM_ProcessIdsAndFindEach)->Apply(Sizes);

} // namespace
