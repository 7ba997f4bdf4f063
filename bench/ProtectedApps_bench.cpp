// The search for running protected applications, which runs before every power
// change and at every poll: one GetProtectedApps over 500 processes and 200
// windows against 50 applications of 5 patterns each, and one report of the
// running applications (four such searches and their records). The target is
// well under 10 ms each.
//
// The machine is simulated: a process table that the benchmark fills and a
// window list in a temporary state root, removed at exit. No process has a mount
// table there, so every image counts as local.
#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <string>

#include "common/StringHelpers.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/config/AppProtSettings.h"
#include "kestrovaqx/config/ConfigExceptionRecorder.h"
#include "kestrovaqx/protection/ApplicationProtectionMgr.h"
#include "platform/identity/ProcessTable.h"
#include "platform/window/WindowList.h"

namespace {

constexpr int kProcesses = 500;
constexpr int kWindows = 200;
constexpr int kApplications = 50;

class DiscardingRecorder final : public IConfigExceptionRecorder {
public:
    void SaveException(CExceptionRecord&) override { ++saved; }
    std::size_t saved = 0;
};

std::u16string Numbered(const char16_t* stem, int n) { return stem + IntToString(n); }

class Machine {
public:
    static Machine& Get()
    {
        static Machine machine;
        return machine;
    }
    CApplicationProtectionMgr& Manager() { return *m_manager; }
    DiscardingRecorder& Recorder() { return m_recorder; }

private:
    Machine()
    {
        // Every tenth process runs a protected program; every twentieth window
        // belongs to a protected application by its title or class.
        auto table = std::make_shared<plat::sec::FakeProcessTable>();
        for (int i = 0; i < kProcesses; ++i) {
            const DWORD pid = 1000 + static_cast<DWORD>(i);
            const std::u16string image = i % 10 == 0 ? Numbered(u"app", i / 10 % kApplications) + u".exe"
                                                     : Numbered(u"daemon-", i);
            table->AddProcess(pid, image, plat::sec::MakeLocalSystemToken());
            table->SetImagePath(pid, u"/usr/lib/programs/" + image);
        }
        plat::sec::SetProcessTable(table);
        for (int i = 0; i < kWindows; ++i) {
            plat::window::HWND handle = 0;
            const bool protectedOne = i % 20 == 0;
            plat::window::AddWindow({0, 1000 + static_cast<DWORD>(i * 2), i % 3 != 0,
                                     protectedOne ? Numbered(u"AppClass", i / 20) : Numbered(u"Widget", i),
                                     Numbered(u"Document ", i) + u" - Some Program"},
                                    &handle);
        }

        static const char16_t* const kActions[] = {u"StopTransition", u"RunScript", u"TerminateApplication", u"NoAction"};
        CAppProtSettings settings;
        settings.SetEnabled(true);
        for (int a = 0; a < kApplications; ++a) {
            CProtectedAppSettings app;
            app.SetProtectionAction(kActions[a % 4]);
            app.SetProtectedTransitions(CProtectedAppSettings::Shutdown);
            app.SetReportProtectionEvents(a % 2 == 0 ? u"True" : u"False");
            app.AddExecutableImage(Numbered(u"app", a) + u".exe");
            app.AddExecutableImage(Numbered(u"*tool", a) + u"*.EXE");
            app.AddWindowTitle(Numbered(u"*Report ", a) + u"*");
            app.AddWindowClass(Numbered(u"AppClass", a));
            app.AddWindowClass(Numbered(u"*Frame", a));
            settings.AddApplication(std::move(app));
        }
        m_manager = std::make_unique<CApplicationProtectionMgr>(
            std::make_shared<CProtectedAppEnumerator>(m_root.Join("proc")), &m_recorder);
        m_manager->OnAppProtSettingsChanged(settings); // nothing protects a sleep: no tasks
    }

    // First, so the state root outlives the manager.
    testsupport::ScopedStateRoot m_root;
    DiscardingRecorder m_recorder;
    std::unique_ptr<CApplicationProtectionMgr> m_manager;
};

void BM_GetProtectedApps(benchmark::State& state)
{
    CApplicationProtectionMgr& manager = Machine::Get().Manager();
    std::set<DWORD> found;
    for (auto _ : state) {
        manager.GetRunningProtApps(found, CProtectedAppSettings::Shutdown, 0, false);
        benchmark::DoNotOptimize(found);
    }
    state.counters["found"] = static_cast<double>(found.size());
}
BENCHMARK(BM_GetProtectedApps)->Unit(benchmark::kMillisecond);

void BM_ReportRunningProtApps(benchmark::State& state)
{
    Machine& machine = Machine::Get();
    machine.Recorder().saved = 0;
    for (auto _ : state) machine.Manager().ReportRunningProtApps(CProtectedAppSettings::Shutdown);
    state.counters["records"] =
        static_cast<double>(machine.Recorder().saved) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReportRunningProtApps)->Unit(benchmark::kMillisecond);

} // namespace
