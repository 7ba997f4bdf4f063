// How fast a window appears, on a private Xvfb of its own: a window program
// (kestrova_testview) from its start to its first drawn frame (target under
// 500 ms in a release build; GTK's own start is most of it), and a window from
// its construction to its first drawn frame in a process where GTK runs already
// (target under 150 ms).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "common/testsupport/ChildProcess.h"
#include "common/testsupport/XvfbServer.h"
#include "common/testsupport/gui/Screenshot.h"
#include "common/testsupport/gui/TestView.h"
#include "platform/gui/gtk/GtkShell.h"

namespace {

class NoService : public testsupport::ITestViewService {
public:
    std::vector<std::u16string> GetProfiles() override { return {u"Balanced", u"Power saver"}; }
    std::u16string GetDocumentsFolder() override { return u"/"; }
    std::int32_t SetKeepDisplayOn(bool) override { return 0; }
};

testsupport::GuiEnvironment& Gui()
{
    static testsupport::GuiEnvironment gui;
    return gui;
}

void ProgramToFirstFrame(benchmark::State& state)
{
    if (const std::string problem = Gui().Problem(); !problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    const std::vector<std::string> env = Gui().Environment();
    for (auto _ : state) {
        // With its folder there it shows no message box first.
        testsupport::ChildProcess program(KESTROVA_TESTVIEW, {KESTROVA_TESTVIEW, "--first-frame", "--documents", "/"}, env);
        std::string line;
        if (!program.ReadLine(&line) || line != "frame") {
            state.SkipWithError("the program drew no frame");
            break;
        }
        state.PauseTiming();
        program.Wait();
        state.ResumeTiming();
    }
}
BENCHMARK(ProgramToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void WindowToFirstFrame(benchmark::State& state)
{
    static bool started = [] {
        if (!Gui().Problem().empty()) return false;
        // This process becomes a window program of the private display.
        for (const std::string& setting : Gui().Environment()) {
            const std::size_t eq = setting.find('=');
            ::setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
        }
        int argc = 0;
        char** argv = nullptr;
        return plat::gui::StartGtk(&argc, &argv);
    }();
    if (!started) {
        state.SkipWithError("no display");
        return;
    }
    NoService service;
    for (auto _ : state) {
        testsupport::CTestViewModel model(service, plat::Clock());
        model.Initialise();
        auto view = std::make_unique<testsupport::CTestView>(model, nullptr);
        view->show_all();
        testsupport::WaitForFirstFrame(*view);
        state.PauseTiming();
        view.reset();
        while (gtk_events_pending()) gtk_main_iteration();
        state.ResumeTiming();
    }
}
BENCHMARK(WindowToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

} // namespace
