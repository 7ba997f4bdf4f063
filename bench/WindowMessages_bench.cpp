// The simulated desktop's hot paths: EnumWindows over 200 windows (target under
// 1 ms), a SendMessageTimeoutW round trip to another process's pump (simapp's
// editor; p50 and p99 reported, target p50 under 100 us) and posted messages per
// second to that pump. The state root is a temporary folder, removed at exit.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/testsupport/StateRoot.h"
#include "platform/window/Messages.h"
#include "platform/window/WindowList.h"

extern char** environ;

namespace {

namespace w = plat::window;

class Desktop {
public:
    static Desktop& Get()
    {
        static Desktop desktop;
        return desktop;
    }
    w::HWND Editor() const { return m_editor; }

    ~Desktop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

private:
    Desktop()
    {
        for (int i = 0; i < 200; ++i) {
            w::HWND h = 0;
            w::AddWindow({0, static_cast<DWORD>(1000 + i), i % 3 != 0, u"BenchClass", u"Window title"}, &h);
        }
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        ::posix_spawn_file_actions_addclose(&actions, out[0]);
        char* argv[] = {const_cast<char*>(KESTROVA_SIMAPP), const_cast<char*>("editor"), nullptr};
        if (::posix_spawn(&m_pid, KESTROVA_SIMAPP, &actions, nullptr, argv, environ) != 0) m_pid = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::FILE* ready = ::fdopen(out[0], "r");
        unsigned handle = 0;
        if (ready != nullptr && std::fscanf(ready, "0x%x", &handle) == 1) m_editor = handle;
        if (ready != nullptr) std::fclose(ready);
    }

    testsupport::ScopedStateRoot m_root;
    pid_t m_pid = -1;
    w::HWND m_editor = 0;
};

void BM_EnumWindows200(benchmark::State& state)
{
    Desktop::Get();
    for (auto _ : state) {
        int count = 0;
        w::EnumWindows([](w::HWND, w::LPARAM p) { return ++*reinterpret_cast<int*>(p) > 0; },
                       reinterpret_cast<w::LPARAM>(&count));
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_EnumWindows200)->Unit(benchmark::kMicrosecond);

void BM_SendMessageTimeoutRoundTrip(benchmark::State& state)
{
    const w::HWND editor = Desktop::Get().Editor();
    if (editor == 0) {
        state.SkipWithError("simapp did not start");
        return;
    }
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::uintptr_t result = 0;
        w::SendMessageTimeoutW(editor, w::WM_GETTEXTLENGTH, 0, 0, w::SMTO_ABORTIFHUNG, 5000, &result);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
}
BENCHMARK(BM_SendMessageTimeoutRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_PostedMessages(benchmark::State& state)
{
    const w::HWND editor = Desktop::Get().Editor();
    if (editor == 0) {
        state.SkipWithError("simapp did not start");
        return;
    }
    for (auto _ : state) w::PostMessageW(editor, w::WM_NULL, 0, 0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostedMessages)->Unit(benchmark::kMicrosecond);

} // namespace
