#include "zantorix/DocumentScript.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "platform/base/OtherProcessTest.h"
#include "platform/identity/Desktop.h"
#include "platform/identity/ProcessTable.h"

namespace {

// A search over lists the test gives, asking the matcher as the real one does.
class FakeEnumerator final : public IProtectedAppEnumerator {
public:
    void GetProtectedApps(std::set<DWORD>& found, IProtectedAppMatcher& matcher,
                          std::map<DWORD, std::u16string>*) override
    {
        found.clear();
        for (const CWindowInfo& w : windows) {
            if (matcher.IsMatchingWindow(w)) found.insert(w.GetProcessId());
        }
        for (const CProcessInfo& p : processes) {
            if (matcher.IsMatchingProcess(p)) found.insert(p.GetProcessId());
        }
    }
    CProcessInfo GetProcessInfo(DWORD) const override { return CProcessInfo(false, u"", 0); }

    std::vector<CProcessInfo> processes;
    std::vector<CWindowInfo> windows;
};

std::unique_ptr<SAFEARRAY> Array(const std::vector<std::u16string>& items, LONG lowerBound = 0)
{
    auto array = plat::SafeArrayCreateVector(VT_BSTR, lowerBound, static_cast<ULONG>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i)
        EXPECT_EQ(array->PutElement(lowerBound + static_cast<LONG>(i), VARIANT::FromBstr(BSTR(items[i]))), S_OK);
    return array;
}

std::vector<std::u16string> Items(const SAFEARRAY& array)
{
    EXPECT_EQ(array.ElementType(), VT_BSTR);
    EXPECT_EQ(array.LBound(), 0);
    std::vector<std::u16string> items;
    for (LONG i = array.LBound(); i <= array.UBound(); ++i) {
        VARIANT v;
        EXPECT_EQ(array.GetElement(i, &v), S_OK);
        items.push_back(v.BstrVal().Str());
    }
    return items;
}

CWindowInfo Window(DWORD pid, std::u16string title, std::u16string className)
{
    return CWindowInfo(0x10, std::move(title), std::move(className), pid, false);
}

TEST(DocumentScriptTest, ProcessPatternTable)
{
    struct Case {
        const char16_t* pattern;
        const char16_t* name;
        bool matches;
    };
    const Case cases[] = {
        {u"winword.exe", u"WINWORD.EXE", true}, // patterns are upper-cased as names are
        {u"WINWORD.EXE", u"WINWORD.EX", false},
        {u"*.EXE", u"A.EXE", true},
        {u"*.EXE", u"A.EXE.EXE", true}, // backtracking: the last ".EXE" ends the name
        {u"*.EXE", u"A.EXEX", false},
        {u"*", u"", true},
        {u"*", u"ANYTHING", true},
        {u"W*D*.EXE", u"WORDPAD.EXE", true},
        {u"W*D*.EXE", u"WORDPAD.COM", false},
        {u"EXCEL*", u"XEXCEL", false},
        {u"", u"", true},
        {u"", u"A", false},
    };
    for (const Case& c : cases) {
        CDocumentScript script;
        script.AddExe(c.pattern);
        EXPECT_EQ(script.IsMatchingProcess(CProcessInfo(false, c.name, 7)), c.matches)
            << ToUtf8(c.pattern) << " / " << ToUtf8(c.name);
    }
    CDocumentScript none;
    EXPECT_FALSE(none.IsMatchingProcess(CProcessInfo(false, u"", 7)));
    EXPECT_FALSE(none.IsMatchingWindow(Window(7, u"", u"")));
}

TEST(DocumentScriptTest, WindowsMatchByTitleOrByClass)
{
    CDocumentScript script;
    script.AddWindowTitle(u"* - Notepad");
    script.AddWindowClass(u"OpusApp");
    struct Case {
        const char16_t* title;
        const char16_t* className;
        bool matches;
    };
    const Case cases[] = {
        {u"a.txt - Notepad", u"Edit", true},
        {u"Report", u"opusapp", true},
        {u"a.txt - Notepad", u"OpusApp", true},
        {u"OpusApp", u"Notepad", false}, // each pattern kind against its own text
        {u"", u"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(script.IsMatchingWindow(Window(1, c.title, c.className)), c.matches) << ToUtf8(c.title);

    CDocumentScript onlyClass;
    onlyClass.AddWindowClass(u"*");
    EXPECT_TRUE(onlyClass.IsMatchingWindow(Window(1, u"T", u"C")));
}

TEST(DocumentScriptTest, PatternsAreUpperCasedSortedAndKeptOnce)
{
    CDocumentScript script;
    std::unique_ptr<SAFEARRAY> out;
    ASSERT_EQ(script.GetExes(&out), S_OK);
    EXPECT_TRUE(Items(*out).empty());
    EXPECT_FALSE(script.GetExePatterns().has_value());

    script.AddExe(u"winword.exe");
    script.AddExe(u"WINWORD.EXE");
    script.AddExe(u"excel.exe");
    ASSERT_EQ(script.GetExes(&out), S_OK);
    EXPECT_EQ(Items(*out), (std::vector<std::u16string>{u"EXCEL.EXE", u"WINWORD.EXE"}));
    EXPECT_EQ(script.GetExes(nullptr), E_POINTER);
}

TEST(DocumentScriptTest, ArraysRoundTripOverTheirOwnBounds)
{
    CDocumentScript script;
    ASSERT_EQ(script.SetWindowTitles(Array({u"b", u"a"}).get()), S_OK);
    // A second array adds to the first; bounds need not start at 0.
    ASSERT_EQ(script.SetWindowTitles(Array({u"c", u"A"}, 5).get()), S_OK);
    ASSERT_EQ(script.SetWindowClasses(Array({u"x"}, -2).get()), S_OK);
    ASSERT_EQ(script.SetExes(Array({}).get()), S_OK);

    std::unique_ptr<SAFEARRAY> out;
    ASSERT_EQ(script.GetWindowTitles(&out), S_OK);
    EXPECT_EQ(Items(*out), (std::vector<std::u16string>{u"A", u"B", u"C"}));
    ASSERT_EQ(script.GetWindowClasses(&out), S_OK);
    EXPECT_EQ(Items(*out), (std::vector<std::u16string>{u"X"}));
    ASSERT_EQ(script.GetExes(&out), S_OK);
    EXPECT_TRUE(Items(*out).empty());

    CDocumentScript copy;
    ASSERT_EQ(copy.SetWindowTitles(out.get()), S_OK);
    ASSERT_EQ(script.GetWindowTitles(&out), S_OK);
    ASSERT_EQ(copy.SetWindowTitles(out.get()), S_OK);
    EXPECT_EQ(copy.GetWindowTitlePatterns(), script.GetWindowTitlePatterns());
}

TEST(DocumentScriptTest, ArrayOfAnotherTypeOrNoArrayAddsNothing)
{
    CDocumentScript script;
    script.AddExe(u"kept.exe");
    auto numbers = plat::SafeArrayCreateVector(VT_I4, 0, 2);
    EXPECT_EQ(script.SetExes(numbers.get()), E_INVALIDARG);
    auto variants = plat::SafeArrayCreateVector(VT_VARIANT, 0, 1);
    ASSERT_EQ(variants->PutElement(0, VARIANT::FromBstr(BSTR(u"sneaky.exe"))), S_OK);
    EXPECT_EQ(script.SetExes(variants.get()), E_INVALIDARG);
    EXPECT_EQ(script.SetExes(nullptr), E_POINTER);
    EXPECT_EQ(script.GetExePatterns(), CDocumentScript::PatternSet{u"KEPT.EXE"});
}

TEST(DocumentScriptTest, EqualityComparesEveryFieldAndLogsTheFirstDifference)
{
    CDocumentScript a;
    a.SetScriptName(u"save");
    a.SetAppFriendlyName(u"Word");
    a.SetStateChanges(STATE_CHANGE_STANDBY);
    CScript restore;
    restore.SetScriptName(u"restore");
    a.SetRestoreScript(restore);
    a.SetRestoreScriptLang(CScript::JScript);
    a.AddExe(u"winword.exe");
    EXPECT_EQ(a.GetRestoreScript().GetScriptName(), u"restore");
    EXPECT_EQ(a.GetRestoreScriptLang(), CScript::JScript);

    CDocumentScript b = a;
    EXPECT_TRUE(a == b);
    b.SetAppFriendlyName(u"WORD");
    EXPECT_TRUE(a == b);
    // An empty array leaves the set absent; both mean "no title patterns".
    ASSERT_EQ(b.SetWindowTitles(Array({}).get()), S_OK);
    EXPECT_TRUE(a == b);

    testsupport::ScopedLogCapture log;
    struct Case {
        const char* field;
        void (*change)(CDocumentScript&);
    };
    const Case cases[] = {
        {"m_appFriendlyName", [](CDocumentScript& s) { s.SetAppFriendlyName(u"Excel"); }},
        {"m_stateChanges", [](CDocumentScript& s) { s.SetStateChanges(STATE_CHANGE_SHUTDOWN); }},
        {"m_restoreScript", [](CDocumentScript& s) { s.SetRestoreScriptLang(CScript::VBScript); }},
        {"m_pExes", [](CDocumentScript& s) { s.AddExe(u"excel.exe"); }},
        {"m_pWinClasses", [](CDocumentScript& s) { s.AddWindowClass(u"OpusApp"); }},
        {"m_pWinTitles", [](CDocumentScript& s) { s.AddWindowTitle(u"Word"); }},
    };
    for (const Case& c : cases) {
        CDocumentScript changed = a;
        c.change(changed);
        log->Clear();
        EXPECT_FALSE(a == changed) << c.field;
        EXPECT_TRUE(a != changed) << c.field;
        EXPECT_TRUE(log->Contains(std::string("Document scripts differ in ") + c.field)) << c.field;
    }
    CDocumentScript otherBase = a;
    otherBase.SetText(u"different");
    EXPECT_FALSE(a == otherBase);
}

TEST(DocumentScriptTest, ShouldRunForStateChangeTestsTheMask)
{
    CDocumentScript script;
    EXPECT_EQ(script.GetStateChanges(), 0u);
    EXPECT_FALSE(script.ShouldRunForStateChange(STATE_CHANGE_STANDBY));
    script.SetStateChanges(STATE_CHANGE_STANDBY | STATE_CHANGE_SHUTDOWN);
    EXPECT_TRUE(script.ShouldRunForStateChange(STATE_CHANGE_SHUTDOWN));
    EXPECT_FALSE(script.ShouldRunForStateChange(STATE_CHANGE_HIBERNATE));
    EXPECT_FALSE(script.ShouldRunForStateChange(STATE_CHANGE_FORCED_SHUTDOWN));
}

TEST(DocumentScriptTest, ProtectedProcessesThroughTheSearch)
{
    FakeEnumerator search;
    search.processes = {CProcessInfo(false, u"winword.exe", 40), CProcessInfo(false, u"excel.exe", 30),
                        CProcessInfo(false, u"winword.exe", 20)};
    search.windows = {Window(50, u"Doc1 - Word", u"OpusApp"), Window(60, u"Other", u"Other")};

    CDocumentScript none;
    EXPECT_TRUE(none.GetProtectedProcIDs(search).empty());

    CDocumentScript script;
    script.AddExe(u"WinWord.exe");
    script.AddWindowTitle(u"* - Word");
    EXPECT_EQ(script.GetProtectedProcIDs(search), (std::set<DWORD>{20, 40, 50}));
}

TEST(DocumentScriptChild, DISABLED_RunsUntilItsPipeCloses)
{
    if (std::getenv("ZANTORIX_CHILD") == nullptr) GTEST_SKIP();
    char c;
    while (::read(3, &c, 1) > 0) {
    }
}

TEST(DocumentScriptTest, RealSearchFindsASpawnedProcessByItsUpperCasedName)
{
    testsupport::ScopedStateRoot root;
    plat::sec::ResetDesktopState();
    plat::sec::SetProcessTable(std::make_shared<plat::sec::ProcProcessTable>());
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t child =
        plat::testing::StartTestInOtherProcess("DocumentScriptChild.DISABLED_RunsUntilItsPipeCloses", "ZANTORIX_CHILD=1",
                                               fds[0]);
    ::close(fds[0]);
    ASSERT_GT(child, 0);

    CDocumentScript script;
    script.AddExe(u"zantorix_tests");
    const std::set<DWORD> found = script.GetProtectedProcIDs();
    CDocumentScript other;
    other.AddExe(u"no-such-program");
    const std::set<DWORD> notFound = other.GetProtectedProcIDs();

    ::close(fds[1]);
    EXPECT_EQ(plat::testing::WaitForTestProcess(child), 0);
    plat::sec::SetProcessTable(nullptr);
    plat::sec::ResetDesktopState();

    EXPECT_TRUE(found.contains(static_cast<DWORD>(child)));
    EXPECT_TRUE(found.contains(static_cast<DWORD>(::getpid())));
    EXPECT_TRUE(notFound.empty());
}

} // namespace
