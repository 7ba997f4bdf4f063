// Reading a configuration file whose document holds one long comment of 1, 4 and
// 15 MiB (the file cap is 16 MiB). The parser scans a token it has not finished
// again at every piece it is handed, so the time shows whether the reader's
// pieces keep the whole read linear in the file's size.
//
// Counters: bytes_per_second, and peak_rss_MiB, the process's peak resident set
// during the benchmark (VmHWM from /proc/self/status, reset through
// /proc/self/clear_refs before each run; the process's own baseline included).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "common/StringHelpers.h"
#include "kestrovaqx/config/XmlConfigProvider.h"

namespace {

namespace fs = std::filesystem;

// The process's scratch folder, removed at exit.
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
    const fs::path& Path() const { return m_path; }

private:
    Scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "kestrova-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data())) m_path = pattern;
        ::setenv("KESTROVA_ROOT", m_path.c_str(), 1);
    }
    fs::path m_path;
};

// A valid configuration with one comment of `bytes` before its only section.
std::u16string CommentDocument(std::size_t bytes)
{
    const fs::path path = Scratch::Get().Path() / ("config-comment-" + std::to_string(bytes) + ".xml");
    if (!fs::exists(path)) {
        std::ofstream out(path, std::ios::binary);
        out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ClientConfiguration>\r\n<!--";
        const std::string block(1 << 16, 'c');
        for (std::size_t left = bytes; left != 0;) {
            const std::size_t n = std::min(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        out << "-->\r\n<TraceLogging><ID>7</ID></TraceLogging>\r\n</ClientConfiguration>\r\n";
    }
    return FromUtf8(path.string());
}

void ResetPeakResidentSet()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

double PeakResidentSetMiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0; // in kB
    }
    return 0;
}

void BM_ParseConfigFileWithOneComment(benchmark::State& state)
{
    const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
    const std::u16string path = CommentDocument(bytes);
    ResetPeakResidentSet();
    for (auto _ : state) {
        std::unique_ptr<CClientConfig> config = CXmlConfigProvider::ParseConfigFile(path);
        if (!config || !config->TraceLog || config->TraceLog->GetId() != 7) state.SkipWithError("wrong result");
        benchmark::DoNotOptimize(config);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["peak_rss_MiB"] = PeakResidentSetMiB();
}
BENCHMARK(BM_ParseConfigFileWithOneComment)->Arg(1)->Arg(4)->Arg(15)->Unit(benchmark::kMillisecond);

} // namespace
