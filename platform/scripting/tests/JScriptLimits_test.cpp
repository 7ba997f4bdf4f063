#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ScriptTestSupport.h"
#include "platform/base/HangGuard.h"
#include "platform/scripting/ScriptEngine.h"

namespace {

using scripttest::ScriptTest;

EXCEPINFO DeadlineError()
{
    EXCEPINFO info;
    info.scode = E_ABORT;
    info.bstrSource = BSTR(u"Script Execution");
    info.bstrDescription = BSTR(u"The script ran past its deadline");
    return info;
}

// The script calls Store.Tick() once it is inside its loop; another thread waits for
// that and interrupts the engine.
TEST_F(ScriptTest, InterruptFromAnotherThreadStopsALoopWhateverItCatches)
{
    struct Case {
        const char* name;
        const char16_t* text;
        ULONG line;
    } cases[] = {
        {"endless loop", u"var n = 0;\nStore.Tick();\nfor (;;) { n++; }\n", 3},
        {"loop that catches everything",
         u"Store.Tick();\n"
         u"for (;;) {\n"
         u"  try { for (;;) {} } catch (e) { Store.Tick(); } finally { Store.Tick(); }\n"
         u"}\n",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartEngine();
        const std::uint64_t ticks = m_store->Ticks().Value();
        IActiveScript* engine = m_engine.Get();
        std::jthread interrupter([&] {
            ASSERT_TRUE(m_store->Ticks().AwaitAtLeast(ticks + 1, plat::testing::kHangGuard));
            const EXCEPINFO deadline = DeadlineError();
            EXPECT_EQ(engine->InterruptScriptThread(SCRIPTTHREADID_ALL, &deadline, SCRIPTINTERRUPT_RAISEEXCEPTION),
                      S_OK);
        });
        const std::size_t before = m_site->Errors().size();
        EXPECT_EQ(Run(c.text), SCRIPT_E_REPORTED);
        interrupter.join();
        ASSERT_EQ(m_site->Errors().size(), before + 1);
        const scripttest::RecordedError& error = m_site->Errors().back();
        EXPECT_EQ(error.source, u"Script Execution");
        EXPECT_EQ(error.description, u"The script ran past its deadline");
        EXPECT_EQ(error.scode, E_ABORT);
        EXPECT_EQ(error.line, c.line);
        // Neither the catch nor the finally ran after the interruption.
        EXPECT_EQ(m_store->Ticks().Value(), ticks + 1);
    }
}

// A host call that blocks (Store.Block waits for the thread's cancel) ends at
// the interrupt, and the script stops there.
TEST_F(ScriptTest, InterruptEndsAHostCallInProgress)
{
    StartEngine();
    IActiveScript* engine = m_engine.Get();
    std::jthread interrupter([&] {
        ASSERT_TRUE(m_store->Ticks().AwaitAtLeast(1, plat::testing::kHangGuard));
        const EXCEPINFO deadline = DeadlineError();
        EXPECT_EQ(engine->InterruptScriptThread(SCRIPTTHREADID_ALL, &deadline, SCRIPTINTERRUPT_RAISEEXCEPTION), S_OK);
    });
    EXPECT_EQ(Run(u"Store.Block();\nStore.Tick();\n"), SCRIPT_E_REPORTED);
    interrupter.join();
    ASSERT_FALSE(m_site->Errors().empty());
    EXPECT_EQ(m_site->Errors().back().description, u"The script ran past its deadline");
    EXPECT_EQ(m_store->Ticks().Value(), 1u);
    // Outside a script nothing cancels the thread's calls.
    EXPECT_EQ(plat::CurrentCancelDescriptor(), -1);
}

TEST_F(ScriptTest, AnEngineInterruptedBeforeItRunsRunsNothingAndStaysStopped)
{
    EXPECT_EQ(m_engine->InterruptScriptThread(SCRIPTTHREADID_ALL, nullptr, 0), S_OK);
    EXPECT_EQ(Run(u"Store.Tick();"), SCRIPT_E_REPORTED);
    EXPECT_EQ(Parse(u"Store.Tick();"), SCRIPT_E_REPORTED);
    EXPECT_EQ(m_store->Ticks().Value(), 0u);
    ASSERT_EQ(m_site->Errors().size(), 2u);
    EXPECT_EQ(m_site->Errors()[0].scode, E_ABORT);
    EXPECT_EQ(m_site->Errors()[0].source, u"JScript runtime error");
    EXPECT_EQ(m_site->Errors()[0].description, plat::SystemMessageText(0x80004004u));
}

TEST_F(ScriptTest, MemoryCapStopsAScriptThatCatchesItsOwnExhaustionButNotOneBelowIt)
{
    EXPECT_EQ(Run(u"var held = new ArrayBuffer(48 * 1024 * 1024);\nStore.Tick();\n"), S_OK);
    EXPECT_EQ(m_store->Ticks().Value(), 1u);

    StartEngine();
    EXPECT_EQ(Run(u"for (;;) {\n"
                  u"  try { var big = new ArrayBuffer(80 * 1024 * 1024); } catch (e) { Store.Tick(); }\n"
                  u"}\n"),
              SCRIPT_E_REPORTED);
    const scripttest::RecordedError& error = OnlyError();
    EXPECT_EQ(error.source, u"Script Execution");
    EXPECT_EQ(error.scode, E_OUTOFMEMORY);
    EXPECT_EQ(error.description, plat::SystemMessageText(0x8007000Eu));
    EXPECT_EQ(error.line, 2u);
    // The script did catch the failure before it was stopped.
    EXPECT_GT(m_store->Ticks().Value(), 1u);
}

// The cap holds for what the script keeps in total: blocks each far below it
// add up, and the block that would reach it stops the script.
TEST_F(ScriptTest, ManySmallBlocksAddUpToTheMemoryCap)
{
    constexpr int kBlocksBelowTheCap = static_cast<int>(plat::kScriptMemoryCap / (4u << 20)) - 1;
    const std::u16string keep = u"var kept = [];\n"
                                u"for (var i = 0; i < ";
    const std::u16string body = u"; i++) { kept.push(new ArrayBuffer(4 * 1024 * 1024)); Store.Tick(); }\n";
    EXPECT_EQ(Run(keep + plat::Utf8ToUtf16(std::to_string(kBlocksBelowTheCap)) + body), S_OK);
    EXPECT_EQ(m_store->Ticks().Value(), static_cast<std::uint64_t>(kBlocksBelowTheCap));

    StartEngine();
    const std::uint64_t before = m_store->Ticks().Value();
    EXPECT_EQ(Run(keep + u"40" + body), SCRIPT_E_REPORTED);
    EXPECT_EQ(OnlyError().scode, E_OUTOFMEMORY);
    EXPECT_EQ(m_store->Ticks().Value() - before, static_cast<std::uint64_t>(kBlocksBelowTheCap));
}

} // namespace
