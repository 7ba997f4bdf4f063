// The VBScript interpreter's speed: simple statements per second on a loop-heavy
// script, the same loop in JScript for scale, and the parse rate in lines per second.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/scripting/JScriptEngine.h"
#include "platform/scripting/VBScriptEngine.h"

namespace {

constexpr int kTurns = 100000;

template <class Engine>
void RunScript(benchmark::State& state, const std::u16string& text, double statementsPerRun)
{
    for (auto _ : state) {
        CComPtr<Engine> engine = MakeComObject<Engine>();
        engine->InitNew();
        if (FAILED(engine->ParseScriptText(text.c_str(), nullptr, nullptr, nullptr, 0, 1, 0, nullptr, nullptr)) ||
            FAILED(engine->SetScriptState(SCRIPTSTATE_STARTED))) {
            state.SkipWithError("the script failed");
            return;
        }
        engine->Close();
    }
    state.counters["statements/s"] =
        benchmark::Counter(statementsPerRun * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Each turn: the loop step and two assignments.
void VBScriptLoop(benchmark::State& state)
{
    RunScript<plat::CVBScriptEngine>(state,
                                     u"Dim i, x, y\nFor i = 1 To " + std::u16string(u"100000") +
                                         u"\n x = x + 1\n y = i Mod 7\nNext\n",
                                     3.0 * kTurns);
}
BENCHMARK(VBScriptLoop)->Unit(benchmark::kMillisecond);

void JScriptLoop(benchmark::State& state)
{
    RunScript<plat::CJScriptEngine>(state, u"var x = 0, y = 0;\nfor (var i = 1; i <= 100000; i++) {\n x = x + 1;\n y = i % 7;\n}\n",
                                    3.0 * kTurns);
}
BENCHMARK(JScriptLoop)->Unit(benchmark::kMillisecond);

void VBScriptParse(benchmark::State& state)
{
    std::u16string text;
    constexpr int kLines = 10000;
    for (int i = 0; i < kLines / 5; ++i)
        text += u"If x > 1 Then\n y = Mid(\"abc\", 2, 1) & x\nElse\n y = x * 2 + (3 - x) / 4\nEnd If\n";
    for (auto _ : state) {
        CComPtr<plat::CVBScriptEngine> engine = MakeComObject<plat::CVBScriptEngine>();
        engine->InitNew();
        if (FAILED(engine->ParseScriptText(text.c_str(), nullptr, nullptr, nullptr, 0, 1, 0, nullptr, nullptr))) {
            state.SkipWithError("the script did not compile");
            return;
        }
        engine->Close();
    }
    state.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(kLines) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(VBScriptParse)->Unit(benchmark::kMillisecond);

} // namespace
