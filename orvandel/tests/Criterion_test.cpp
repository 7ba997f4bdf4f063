#include "orvandel/Criterion.h"

#include <gtest/gtest.h>

#include <string>

#include "orvandel/Process.h"
#include "orvandel/tests/OrvandelTestWorld.h"
#include "platform/base/Text.h"
#include "platform/com/Dispatch.h"

namespace {

using orvandel::CCriterion;

struct MatchCase {
    const char16_t* criterion;
    VARIANT flag;
    const char16_t* text;
    HRESULT expected;
};

TEST(Criterion, PlainAndPatternModesAsTheFlagSays)
{
    const VARIANT missing = plat::MissingArgument();
    const MatchCase cases[] = {
        {u"NOTEPAD.EXE", missing, u"notepad.exe", S_OK},
        {u"note", missing, u"notepad.exe", S_FALSE},
        {u"", missing, u"", S_OK},
        {u"note", VARIANT::FromBool(true), u"notepad.exe", S_OK},
        {u"^note$", VARIANT::FromBool(true), u"notepad.exe", S_FALSE},
        {u"Note", VARIANT::FromBool(true), u"notepad.exe", S_FALSE},
        // The number 1 converts to TRUE, 0 to FALSE; "abc" does not convert.
        {u"note", VARIANT::FromI4(1), u"notepad.exe", S_OK},
        {u"note", VARIANT::FromI4(0), u"notepad.exe", S_FALSE},
        {u"note", VARIANT::FromBstr(BSTR(u"abc")), u"notepad.exe", S_FALSE},
        {u"NOTE", VARIANT(), u"note", S_OK},
        {u"(", VARIANT::FromBool(true), u"(", E_INVALIDARG},
        {u"(", missing, u"(", S_OK},
        // The original language's own elements.
        {u"\\d\\d", VARIANT::FromBool(true), u"a12", S_OK},
        {u"^\\z$", VARIANT::FromBool(true), u"12a", S_FALSE},
        {u"^\\q$", VARIANT::FromBool(true), u"\"quoted\"", S_OK},
        {u"^{ab}\\0$", VARIANT::FromBool(true), u"abab", S_OK},
        {u"^a!bc", VARIANT::FromBool(true), u"abc", S_FALSE},
        {u"^a!bc", VARIANT::FromBool(true), u"acc", S_OK},
        {u"a{2}", VARIANT::FromBool(true), u"aa", S_FALSE},
        {u"a{2}", VARIANT::FromBool(true), u"a2", S_OK},
        {u"\\h+$", VARIANT::FromBool(true), u"x0fA", S_OK},
        {u"a\\n", VARIANT::FromBool(true), u"a\r\n", S_OK},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(plat::Utf16ToUtf8(c.criterion) + " / " + plat::Utf16ToUtf8(c.text));
        const CCriterion criterion(c.criterion, c.flag);
        EXPECT_EQ(criterion.Matches(c.text), c.expected);
    }
}

TEST(Criterion, PatternsTranslateToECMAScript)
{
    const std::pair<const char16_t*, const char16_t*> table[] = {
        {u"(ab)+", u"(?:ab)+"},
        {u"{ab}\\0", u"(ab)\\1"},
        {u"!a", u"(?!a)"},
        {u"!(ab)c", u"(?!(?:ab))c"},
        {u"\\d", u"(?:[0-9])"},
        {u"\\w", u"(?:[a-zA-Z]+)"},
        {u"\\.", u"\\."},
        {u"\\t", u"t"},
        {u"[a-z\\]]", u"[a-z\\]]"},
        {u"a.b*?", u"a.b*?"},
        {u"^x|y$", u"^x|y$"},
    };
    for (const auto& [pattern, ecma] : table) {
        const auto translated = orvandel::TranslatePattern(pattern);
        ASSERT_TRUE(translated) << plat::Utf16ToUtf8(pattern);
        EXPECT_EQ(*translated, ecma) << plat::Utf16ToUtf8(pattern);
    }
    for (const char16_t* bad : {u"(", u"{a", u"a)", u"(a}", u"*a", u"a\\", u"!", u"[ab", u"{*}"})
        EXPECT_FALSE(orvandel::TranslatePattern(bad)) << plat::Utf16ToUtf8(bad);
}

TEST(Criterion, LongTextsAndPatternsStayWithinTheMatchersStack)
{
    // A text far beyond what the matcher could recurse over is matched on its start.
    const std::u16string text = std::u16string(200000, u'a') + u"b";
    EXPECT_EQ(CCriterion(u"^a*$", VARIANT::FromBool(true)).Matches(text), S_OK);
    EXPECT_EQ(CCriterion(u"b", VARIANT::FromBool(true)).Matches(text), S_FALSE);
    EXPECT_EQ(CCriterion(u"b", VARIANT::FromBool(true)).Matches(std::u16string(orvandel::kMaxMatchLength - 1, u'a') + u"b"),
              S_OK);
    EXPECT_EQ(CCriterion(std::u16string(orvandel::kMaxMatchLength, u'a'), VARIANT::FromBool(true)).Matches(u"a"),
              S_FALSE);
    EXPECT_EQ(CCriterion(std::u16string(orvandel::kMaxMatchLength + 1, u'a'), VARIANT::FromBool(true)).Matches(u"a"),
              E_INVALIDARG);
    std::u16string deep(orvandel::kMaxPatternDepth, u'(');
    deep += u'a' + std::u16string(orvandel::kMaxPatternDepth, u')');
    EXPECT_EQ(CCriterion(deep, VARIANT::FromBool(true)).Matches(u"a"), S_OK);
    EXPECT_EQ(CCriterion(u"(" + deep + u")", VARIANT::FromBool(true)).Matches(u"a"), E_INVALIDARG);
}

// ---- enumerators over the library's collections ------------------------------

using EnumeratorTest = orvandel_test::OrvandelTest;

CComPtr<IProcessCollection> Processes(std::initializer_list<DWORD> pids, orvandel::CProcessCollection** impl)
{
    CComPtr<IProcessCollection> collection;
    EXPECT_EQ(orvandel::MakeProcessCollection(collection, impl), S_OK);
    for (DWORD pid : pids) {
        CComPtr<IOSProcess> p;
        EXPECT_EQ(orvandel::MakeProcess(pid, p), S_OK);
        (*impl)->Add(p.Get());
    }
    return collection;
}

ULONG PidOf(IOSProcess* p)
{
    ULONG pid = 0;
    p->get_PID(&pid);
    return pid;
}

TEST_F(EnumeratorTest, TheFirstItemIsCurrentBeforeTheFirstMoveNext)
{
    orvandel::CProcessCollection* impl = nullptr;
    CComPtr<IProcessCollection> empty = Processes({}, &impl);
    CComPtr<IEnumProcessCollection> e;
    ASSERT_EQ(empty->GetEnumerator(e.Receive()), S_OK);
    VARIANT_BOOL more = VARIANT_TRUE;
    EXPECT_EQ(e->MoveNext(&more), S_OK);
    EXPECT_EQ(more, VARIANT_FALSE);
    CComPtr<IOSProcess> item;
    EXPECT_EQ(e->get_Current(item.Receive()), DISP_E_BADINDEX);
    EXPECT_EQ(empty->Item(0, item.Receive()), E_INVALIDARG);

    CComPtr<IProcessCollection> two = Processes({11, 22}, &impl);
    ASSERT_EQ(two->GetEnumerator(e.Receive()), S_OK);
    two = nullptr; // the enumerator keeps its collection
    ASSERT_EQ(e->get_Current(item.Receive()), S_OK);
    EXPECT_EQ(PidOf(item.Get()), 11u);
    const std::pair<VARIANT_BOOL, ULONG> steps[] = {{VARIANT_TRUE, 11}, {VARIANT_TRUE, 22}, {VARIANT_FALSE, 0}};
    for (const auto& [expected, pid] : steps) {
        EXPECT_EQ(e->MoveNext(&more), S_OK);
        EXPECT_EQ(more, expected);
        if (pid != 0) {
            ASSERT_EQ(e->get_Current(item.Receive()), S_OK);
            EXPECT_EQ(PidOf(item.Get()), pid);
        }
    }
    EXPECT_EQ(e->get_Current(item.Receive()), DISP_E_BADINDEX);
    EXPECT_EQ(e->MoveNext(nullptr), E_POINTER);
}

TEST_F(EnumeratorTest, AnEnumeratorOfAChangedCollectionSaysSo)
{
    orvandel::CProcessCollection* impl = nullptr;
    CComPtr<IProcessCollection> collection = Processes({11}, &impl);
    CComPtr<IEnumProcessCollection> e;
    ASSERT_EQ(collection->GetEnumerator(e.Receive()), S_OK);
    CComPtr<IOSProcess> extra;
    ASSERT_EQ(orvandel::MakeProcess(33, extra), S_OK);
    impl->Add(extra.Get());
    VARIANT_BOOL more = VARIANT_TRUE;
    EXPECT_EQ(e->MoveNext(&more), E_CHANGED_STATE);
    CComPtr<IOSProcess> item;
    EXPECT_EQ(e->get_Current(item.Receive()), E_CHANGED_STATE);
}

TEST_F(EnumeratorTest, TheWindowEnumeratorRefusesANullOutPointerAsAnArgument)
{
    CComPtr<IWindowCollection> windows = Make<IWindowCollection>(CLSID_WindowCollection);
    CComPtr<IEnumWindowCollection> e;
    ASSERT_EQ(windows->GetEnumerator(e.Receive()), S_OK);
    EXPECT_EQ(e->MoveNext(nullptr), E_INVALIDARG);
    EXPECT_EQ(e->get_Current(nullptr), E_INVALIDARG);
    // A filter over an empty collection succeeds whatever the pattern.
    CComPtr<IWindowCollection> filtered;
    EXPECT_EQ(windows->FilterByText(BSTR(u"("), VARIANT::FromBool(true), filtered.Receive()), S_OK);
}

} // namespace
