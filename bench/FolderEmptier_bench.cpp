// The emptying of a session's folder at its log-off (platform/identity/
// FolderEmptier.h), in process with this process's rights: a chain of folders
// one inside the other, 1,000 and 5,000 deep (its cost should grow with the
// depth, not with its square), and a flat folder of many empty files. Each
// iteration builds its tree anew outside the timing. The "opened" counter is
// the folders the walk opened per iteration.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/files/UniqueFd.h"
#include "platform/identity/FolderEmptier.h"

namespace {

using plat::files::UniqueFd;

class Scratch {
public:
    Scratch()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-emptier-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
        m_fd = UniqueFd(::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ~Scratch()
    {
        plat::sec::EmptyFolderBeneath(m_fd.Get());
        ::rmdir(m_path.c_str());
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    int Fd() const { return m_fd.Get(); }

private:
    std::string m_path;
    UniqueFd m_fd;
};

void MakeChain(int top, std::int64_t depth)
{
    UniqueFd at(::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::int64_t level = 0; level < depth; ++level) {
        if (::mkdirat(at.Get(), "d", 0700) != 0) throw std::runtime_error("mkdirat failed");
        at = UniqueFd(::openat(at.Get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
}

void MakeFiles(int top, std::int64_t count)
{
    for (std::int64_t n = 0; n < count; ++n) {
        const UniqueFd file(::openat(top, ("file" + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (file.Get() < 0) throw std::runtime_error("openat failed");
    }
}

template <void (*Make)(int, std::int64_t)>
void BM_Empty(benchmark::State& state)
{
    const Scratch scratch;
    std::size_t opened = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Make(scratch.Fd(), state.range(0));
        state.ResumeTiming();
        const plat::sec::FolderEmptying result = plat::sec::EmptyFolderBeneath(scratch.Fd());
        if (!result.empty) state.SkipWithError("the folder did not end empty");
        opened += result.opened;
    }
    state.counters["opened"] = benchmark::Counter(static_cast<double>(opened), benchmark::Counter::kAvgIterations);
}

void BM_EmptyChain(benchmark::State& state) { BM_Empty<MakeChain>(state); }
void BM_EmptyFlatFolder(benchmark::State& state) { BM_Empty<MakeFiles>(state); }

BENCHMARK(BM_EmptyChain)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyFlatFolder)->Arg(20000)->Unit(benchmark::kMillisecond);

} // namespace
