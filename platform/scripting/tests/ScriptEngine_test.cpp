#include <gtest/gtest.h>

#include <thread>

#include "ScriptTestSupport.h"

namespace {

using scripttest::CRecordingSite;
using scripttest::ScriptTest;

TEST(ScriptEngineClassTable, BothEnginesAreMadeAndOutsideAnApartmentNeither)
{
    ASSERT_EQ(plat::RegisterScriptEngines(), S_OK);
    ASSERT_EQ(plat::RegisterScriptEngines(), S_OK);
    std::thread([] {
        CComPtr<IActiveScript> engine;
        EXPECT_EQ(plat::CoCreateInstance(CLSID_JScript, CLSCTX_ALL, engine), CO_E_NOTINITIALIZED);
    }).join();

    ASSERT_TRUE(SUCCEEDED(plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    CComPtr<IActiveScript> jscript, vbscript;
    EXPECT_EQ(plat::CoCreateInstance(CLSID_JScript, CLSCTX_ALL, jscript), S_OK);
    CComPtr<IActiveScriptParse> parse;
    EXPECT_EQ(jscript.QueryInterface(parse), S_OK);
    EXPECT_EQ(plat::CoCreateInstance(CLSID_VBScript, CLSCTX_ALL, vbscript), S_OK);
    EXPECT_EQ(vbscript.QueryInterface(parse), S_OK);
    plat::CoUninitialize();
}

TEST_F(ScriptTest, SyntaxErrorGoesToTheSiteWithItsLineFromTheStartLineAndNothingOfTheBlockRuns)
{
    struct Case {
        const char16_t* text;
        ULONG startLine;
        ULONG line;
    } cases[] = {
        {u"Store.Tick();\nvar x = ;\n", 1, 2},
        {u"Store.Tick();\n\n\nif (", 10, 13},
        {u"Store.Tick(); var s = \"open", 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::Utf16ToUtf8(c.text));
        const std::size_t before = m_site->Errors().size();
        EXPECT_EQ(Parse(c.text, c.startLine), SCRIPT_E_REPORTED);
        ASSERT_EQ(m_site->Errors().size(), before + 1);
        const scripttest::RecordedError& error = m_site->Errors().back();
        EXPECT_EQ(error.source, u"JScript compilation error");
        EXPECT_EQ(error.line, c.line);
        EXPECT_EQ(error.character, 0);
        EXPECT_FALSE(error.description.empty());
        EXPECT_EQ(error.description.find(u"(line"), std::u16string::npos);
    }
    EXPECT_EQ(m_engine->SetScriptState(SCRIPTSTATE_CONNECTED), S_OK);
    EXPECT_EQ(m_store->Ticks().Value(), 0u);
}

TEST_F(ScriptTest, RunTimeErrorStopsTheScriptAtItsLineAfterTheCodeBeforeItRan)
{
    EXPECT_EQ(Run(u"Store.Tick();\nvar o = null;\no.missing = 1;\nStore.Tick();\n"), SCRIPT_E_REPORTED);
    const scripttest::RecordedError& error = OnlyError();
    EXPECT_EQ(error.source, u"JScript runtime error");
    EXPECT_EQ(error.line, 3u);
    EXPECT_EQ(error.character, 0);
    EXPECT_EQ(error.scode, E_FAIL);
    EXPECT_FALSE(error.description.empty());
    EXPECT_EQ(m_store->Ticks().Value(), 1u);
}

TEST_F(ScriptTest, RunawayNestingAndRecursionAreErrorsNotCrashes)
{
    EXPECT_EQ(Parse(u"var deep = " + std::u16string(100000, u'[') + u";"), SCRIPT_E_REPORTED);
    EXPECT_EQ(m_site->Errors().back().source, u"JScript compilation error");
    StartEngine();
    EXPECT_EQ(Run(u"function down(n) { return down(n + 1) + 1; }\ndown(0);"), SCRIPT_E_REPORTED);
    EXPECT_EQ(m_site->Errors().back().source, u"JScript runtime error");
    EXPECT_EQ(m_site->Errors().back().line, 1u);
    EXPECT_EQ(m_site->Errors().size(), 2u);
}

TEST_F(ScriptTest, AThrownValueThatIsNoErrorIsDescribedByItsText)
{
    EXPECT_EQ(Run(u"throw 'nothing to save';"), SCRIPT_E_REPORTED);
    EXPECT_EQ(OnlyError().description, u"nothing to save");
    EXPECT_EQ(OnlyError().source, u"JScript runtime error");
}

TEST_F(ScriptTest, BlocksRunInOrderOnceConnectedAndABlockParsedWhileConnectedRunsAtOnce)
{
    EXPECT_EQ(Parse(u"Store.LogMessage(0, 'first');"), S_OK);
    EXPECT_EQ(Parse(u"Store.LogMessage(0, 'second');"), S_OK);
    EXPECT_TRUE(StoreCalls().empty());
    EXPECT_EQ(m_engine->SetScriptState(SCRIPTSTATE_CONNECTED), S_OK);
    EXPECT_EQ(Parse(u"Store.LogMessage(0, 'third');"), S_OK);
    EXPECT_EQ(m_engine->SetScriptState(SCRIPTSTATE_CONNECTED), S_OK);
    const auto calls = StoreCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].second, u"first");
    EXPECT_EQ(calls[1].second, u"second");
    EXPECT_EQ(calls[2].second, u"third");
    SCRIPTSTATE state = SCRIPTSTATE_UNINITIALIZED;
    EXPECT_EQ(m_engine->GetScriptState(&state), S_OK);
    EXPECT_EQ(state, SCRIPTSTATE_CONNECTED);
}

TEST_F(ScriptTest, NamedItemsAreAskedOfTheSiteOnFirstUseOnlyAndAnUnknownOneIsARunTimeError)
{
    ASSERT_EQ(m_engine->AddNamedItem(u"Unused", SCRIPTITEM_ISVISIBLE), S_OK);
    ASSERT_EQ(m_engine->AddNamedItem(u"Ghost", SCRIPTITEM_ISVISIBLE), S_OK);
    EXPECT_EQ(Run(u"Store.Tick();\nStore.Tick();\nvar same = Store === Store;\nGhost.Tick();"), SCRIPT_E_REPORTED);
    EXPECT_EQ(m_site->LookUps(u"Store"), 1);
    EXPECT_EQ(m_site->LookUps(u"Unused"), 0);
    EXPECT_EQ(m_site->LookUps(u"Ghost"), 1);
    EXPECT_EQ(m_store->Ticks().Value(), 2u);
    EXPECT_EQ(OnlyError().line, 4u);
    EXPECT_EQ(OnlyError().scode, TYPE_E_ELEMENTNOTFOUND);
}

TEST_F(ScriptTest, CallsOutOfOrderOrWithBadArgumentsAreRefused)
{
    EXPECT_EQ(m_engine->SetScriptSite(m_site.Get()), E_UNEXPECTED);
    EXPECT_EQ(m_parse->InitNew(), E_UNEXPECTED);
    EXPECT_EQ(m_engine->AddNamedItem(u"Store", SCRIPTITEM_ISVISIBLE), E_INVALIDARG);
    EXPECT_EQ(m_engine->AddNamedItem(u"", SCRIPTITEM_ISVISIBLE), E_INVALIDARG);
    EXPECT_EQ(m_engine->AddNamedItem(nullptr, SCRIPTITEM_ISVISIBLE), E_INVALIDARG);
    EXPECT_EQ(m_parse->ParseScriptText(u"1", u"Store", nullptr, nullptr, 0, 1, 0, nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(m_engine->SetScriptState(SCRIPTSTATE_DISCONNECTED), E_NOTIMPL);

    CComPtr<IActiveScript> fresh;
    ASSERT_EQ(plat::CoCreateInstance(CLSID_JScript, CLSCTX_ALL, fresh), S_OK);
    CComPtr<IActiveScriptParse> freshParse;
    ASSERT_EQ(fresh.QueryInterface(freshParse), S_OK);
    EXPECT_EQ(fresh->SetScriptSite(nullptr), E_POINTER);
    EXPECT_EQ(freshParse->ParseScriptText(u"1", nullptr, nullptr, nullptr, 0, 1, 0, nullptr, nullptr), E_UNEXPECTED);
    EXPECT_EQ(fresh->SetScriptState(SCRIPTSTATE_CONNECTED), E_UNEXPECTED);

    EXPECT_EQ(m_engine->Close(), S_OK);
    EXPECT_EQ(Parse(u"1"), E_UNEXPECTED);
    EXPECT_EQ(m_engine->SetScriptState(SCRIPTSTATE_CONNECTED), E_UNEXPECTED);
    EXPECT_EQ(m_parse->InitNew(), E_UNEXPECTED);
}

TEST_F(ScriptTest, CloseReleasesTheSiteAndEveryObjectTheScriptHeld)
{
    EXPECT_EQ(Run(u"var child = Store.Item(1); child.Tick(); var keep = [Store, child];"), S_OK);
    m_site->AddRef();
    const ULONG siteRefs = m_site->Release();
    m_store->AddRef();
    const ULONG storeRefs = m_store->Release();
    EXPECT_EQ(m_engine->Close(), S_OK);
    m_site->AddRef();
    EXPECT_LT(m_site->Release(), siteRefs);
    m_store->AddRef();
    EXPECT_LT(m_store->Release(), storeRefs);
    // What is left: the test's own reference and the site's table entry.
    m_store->AddRef();
    EXPECT_EQ(m_store->Release(), 2u);
}

} // namespace
