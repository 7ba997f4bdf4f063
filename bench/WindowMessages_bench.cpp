// The simulated desktop's hot paths: EnumWindows over 200 windows (target under
// 1 ms), a SendMessageTimeoutW round trip to another process's pump (simapp's
// editor; p50 and p99 reported, target p50 under 100 us), on the desktop outside
// every session and on a session's (where each message also asks whether the
// session's folder is usable), posted messages per second to that pump, and
// messages per second through GetMessageW without hooks and with Tembrixo's
// display-power hook loaded (target: the hook adds under 1 us a message). The
// state root is a temporary folder, removed at exit.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/testsupport/StateRoot.h"
#include "platform/base/WinError.h"
#include "platform/identity/SessionFolder.h"
#include "platform/window/Hooks.h"
#include "platform/window/Messages.h"
#include "platform/window/WindowList.h"

extern char** environ;

namespace {

namespace w = plat::window;

// simapp's editor in another process, on the desktop of `session` (none: the
// one outside every session), ended with the benchmark.
class Editor {
public:
    explicit Editor(const char* session)
    {
        std::vector<char*> env;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string_view(*e).substr(0, std::string_view(w::kSessionVariable).size() + 1) !=
                std::string(w::kSessionVariable) + "=")
                env.push_back(*e);
        std::string variable = std::string(w::kSessionVariable) + "=" + (session != nullptr ? session : "");
        if (session != nullptr) env.push_back(variable.data());
        env.push_back(nullptr);
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        ::posix_spawn_file_actions_addclose(&actions, out[0]);
        char* argv[] = {const_cast<char*>(KESTROVA_SIMAPP), const_cast<char*>("editor"), nullptr};
        if (::posix_spawn(&m_pid, KESTROVA_SIMAPP, &actions, nullptr, argv, env.data()) != 0) m_pid = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::FILE* ready = ::fdopen(out[0], "r");
        unsigned handle = 0;
        if (ready != nullptr && std::fscanf(ready, "0x%x", &handle) == 1) m_window = handle;
        if (ready != nullptr) std::fclose(ready);
    }
    ~Editor()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Editor(const Editor&) = delete;
    Editor& operator=(const Editor&) = delete;
    w::HWND Window() const { return m_window; }

private:
    pid_t m_pid = -1;
    w::HWND m_window = 0;
};

class Desktop {
public:
    // The session whose desktop the second editor is on.
    static constexpr DWORD kSession = 78;
    static Desktop& Get()
    {
        static Desktop desktop;
        return desktop;
    }
    w::HWND Editor() const { return m_editor ? m_editor->Window() : 0; }
    w::HWND SessionEditor() const { return m_sessionEditor ? m_sessionEditor->Window() : 0; }

private:
    Desktop()
    {
        for (int i = 0; i < 200; ++i) {
            w::HWND h = 0;
            w::AddWindow({0, static_cast<DWORD>(1000 + i), i % 3 != 0, u"BenchClass", u"Window title"}, &h);
        }
        m_editor = std::make_unique<::Editor>(nullptr);
        if (plat::sec::EnsureSessionFolder(kSession, ::geteuid()) == ERROR_SUCCESS)
            m_sessionEditor = std::make_unique<::Editor>(std::to_string(kSession).c_str());
    }

    testsupport::ScopedStateRoot m_root;
    std::unique_ptr<::Editor> m_editor;
    std::unique_ptr<::Editor> m_sessionEditor;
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
    const bool inSession = state.range(0) != 0;
    const w::HWND editor = inSession ? Desktop::Get().SessionEditor() : Desktop::Get().Editor();
    if (editor == 0) {
        state.SkipWithError("simapp did not start");
        return;
    }
    std::optional<w::ThreadSessionDesktop> desktop;
    if (inSession) desktop.emplace(Desktop::kSession);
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
BENCHMARK(BM_SendMessageTimeoutRoundTrip)->ArgName("session")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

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

// A window of this process, and the hook library loaded as the session agent
// loads it.
class OwnQueue {
public:
    static constexpr DWORD kSession = 77;
    static OwnQueue& Get()
    {
        static OwnQueue queue;
        return queue;
    }
    w::HWND Window() const { return m_window; }
    bool HookLoaded() const { return m_init != nullptr && m_term != nullptr; }
    HRESULT Init() { return m_init(m_window); }
    HRESULT Term() { return m_term(); }

private:
    OwnQueue()
    {
        // A desktop of its own, so a post reads a table of one window, not the
        // 200 of the enumeration; the benchmarks before this one are done with
        // the other desktop by now.
        Desktop::Get();
        // The variable, as the hook library's own copy of the window calls
        // must see the same desktop (nothing else runs yet to read it meanwhile).
        if (plat::sec::EnsureSessionFolder(kSession, ::geteuid()) != ERROR_SUCCESS) return;
        ::setenv(w::kSessionVariable, std::to_string(kSession).c_str(), 1);
        m_window = w::CreateWindowExW(0, u"Static", u"bench", 0, 0, 0, 10, 10, 0, 0);
        if (void* library = ::dlopen(KESTROVA_TEMBRIXO, RTLD_NOW)) {
            m_init = reinterpret_cast<HRESULT (*)(w::HWND)>(::dlsym(library, "_Z12InitMonitorsm"));
            m_term = reinterpret_cast<HRESULT (*)()>(::dlsym(library, "_Z12TermMonitorsv"));
        }
    }
    w::HWND m_window = 0;
    HRESULT (*m_init)(w::HWND) = nullptr;
    HRESULT (*m_term)() = nullptr;
};

// Messages this process posted to its own window, taken in batches: the posts
// are not timed.
void BM_GetMessage(benchmark::State& state)
{
    constexpr int kBatch = 200;
    OwnQueue& queue = OwnQueue::Get();
    const bool hooked = state.range(0) != 0;
    if (queue.Window() == 0 || (hooked && !queue.HookLoaded())) {
        state.SkipWithError("no window, or the hook library did not load");
        return;
    }
    if (hooked && queue.Init() != S_OK) {
        state.SkipWithError("InitMonitors failed");
        return;
    }
    w::MSG msg;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < kBatch; ++i) w::PostMessageW(queue.Window(), w::WM_USER, static_cast<w::WPARAM>(i), 0);
        state.ResumeTiming();
        for (int i = 0; i < kBatch; ++i) w::GetMessageW(&msg, 0, 0, 0);
    }
    if (hooked) {
        // The hook ran: a display command taken here came back as the message.
        w::PostMessageW(queue.Window(), w::WM_SYSCOMMAND, w::SC_MONITORPOWER, 2);
        w::GetMessageW(&msg, 0, 0, 0);
        msg = {};
        w::PeekMessageW(&msg, 0, 0, 0, w::PM_REMOVE);
        queue.Term();
        if (msg.message != w::RegisterWindowMessageW(u"UWM_DISPLAY_POWER_MSG-71A731B6-9D0F-4d47-988B-973B62FB76DA"))
            state.SkipWithError("the hook did not run");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
// The untimed posts cost far more than the timed takes: a fixed count keeps the
// run short.
BENCHMARK(BM_GetMessage)->ArgName("hooked")->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMicrosecond);

} // namespace
