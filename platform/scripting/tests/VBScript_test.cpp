#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>

#include "ScriptTestSupport.h"
#include "platform/base/Clock.h"
#include "platform/base/HangGuard.h"

namespace {

using scripttest::ScriptTest;

// A VBScript engine from the class table, and what a snippet gives: the text it logs
// last through Store.LogMessage, or "error <number> line <line>" for the error it
// reports (VBScript's own number, else the HRESULT in hex).
class VBScriptTest : public ScriptTest {
protected:
    VBScriptTest() { m_clsid = CLSID_VBScript; }

public:

    std::u16string Outcome(const std::u16string& text)
    {
        StartEngine();
        const std::size_t errorsBefore = m_site->Errors().size();
        const std::size_t callsBefore = StoreCalls().size();
        const HRESULT hr = Run(text);
        if (m_site->Errors().size() > errorsBefore) {
            const scripttest::RecordedError& e = m_site->Errors().back();
            const auto code = static_cast<std::uint32_t>(e.scode);
            char buffer[64];
            if ((code & 0xFFFF0000u) == 0x800A0000u)
                std::snprintf(buffer, sizeof buffer, "error %u line %u", code & 0xFFFFu, e.line);
            else
                std::snprintf(buffer, sizeof buffer, "error %08X line %u", code, e.line);
            return plat::Utf8ToUtf16(buffer);
        }
        EXPECT_EQ(hr, S_OK);
        const auto calls = StoreCalls();
        return calls.size() > callsBefore ? calls.back().second : u"<nothing logged>";
    }
    // TypeName and text of one expression.
    std::u16string Value(const std::u16string& expr)
    {
        return Outcome(u"Dim v\nv = " + expr + u"\nStore.LogMessage 1, TypeName(v) & \":\" & v\n");
    }
};

struct Case {
    const char16_t* text;
    const char16_t* expected;
};

void RunTable(VBScriptTest& test, const std::vector<Case>& cases, bool expressions)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::Utf16ToUtf8(c.text));
        EXPECT_EQ(expressions ? test.Value(c.text) : test.Outcome(c.text), c.expected);
    }
}

TEST_F(VBScriptTest, StatementFormsRunAsVBScriptRunsThem)
{
    RunTable(*this,
             {
                 // lexer: case, comments, continuation, separators, quotes, hex
                 {u"DIM x : x = 1 ' comment\nREM another\nstore.logMESSAGE 1, \"a\"\"b\" & _\n  x & &HFF & &hFFFF",
                  u"a\"b1255-1"},
                 {u"Option Explicit\nDim a, b\na = 2 : b = a * 3\nStore.LogMessage 1, b", u"6"},
                 {u"Const k = 5\nStore.LogMessage 1, k + 1", u"6"},
                 {u"Dim a(2)\na(0) = \"x\" : a(2) = \"z\"\nReDim Preserve a(3)\na(3) = \"w\"\n"
                  u"Store.LogMessage 1, Join(a, \"-\") & UBound(a)",
                  u"x--z-w3"},
                 {u"Dim a(2)\na(1) = 1\nReDim a(1)\nStore.LogMessage 1, \"\" & IsEmpty(a(1))", u"True"},
                 {u"x = 3\nIf x > 2 Then Store.LogMessage 1, \"big\" Else Store.LogMessage 1, \"small\"", u"big"},
                 {u"x = 1\nIf x > 2 Then y = 1 : Store.LogMessage 1, \"a\" Else y = 2 : Store.LogMessage 1, \"b\" & y",
                  u"b2"},
                 {u"x = 2\nIf x = 1 Then\n r = \"one\"\nElseIf x = 2 Then\n r = \"two\"\nElse\n r = \"many\"\nEnd If\n"
                  u"Store.LogMessage 1, r",
                  u"two"},
                 {u"Select Case \"b\"\nCase \"a\", \"b\"\n r = 1\nCase Else\n r = 2\nEnd Select\nStore.LogMessage 1, r",
                  u"1"},
                 {u"Select Case 9\nCase 1\n r = 1\nCase Else\n r = 2\nEnd Select\nStore.LogMessage 1, r", u"2"},
                 {u"s = 0\nFor i = 10 To 1 Step -3\n s = s + i\nNext\nStore.LogMessage 1, s & \" \" & i", u"22 -2"},
                 {u"For i = 1 To 10\n If i = 4 Then Exit For\nNext i\nStore.LogMessage 1, i", u"4"},
                 {u"For Each w In Split(\"a,b,c\", \",\")\n s = w & s\nNext\nStore.LogMessage 1, s", u"cba"},
                 {u"n = 0\nDo While n < 5\n n = n + 1\nLoop\nDo\n n = n + 10\nLoop Until n > 30\n"
                  u"Do\n If n > 40 Then Exit Do\n n = n + 1\nLoop\nStore.LogMessage 1, n",
                  u"41"},
                 {u"n = 0\nWhile n < 3\n n = n + 1\nWend\nStore.LogMessage 1, n", u"3"},
                 {u"Function F(a, b)\n F = a & b\nEnd Function\nSub S(x)\n Store.LogMessage 1, F(x, \"!\")\nEnd Sub\n"
                  u"Call S(\"hi\")",
                  u"hi!"},
                 {u"Sub S(x)\n If x Then Exit Sub\n Store.LogMessage 1, \"ran\"\nEnd Sub\nS True\nS False", u"ran"},
                 {u"Function F(n)\n If n <= 1 Then\n  F = 1\n Else\n  F = n * F(n - 1)\n End If\nEnd Function\n"
                  u"Store.LogMessage 1, F(10)",
                  u"3628800"},
                 {u"Set o = Store\nIf o Is Store And Not (o Is Nothing) Then Store.LogMessage 1, \"same\"", u"same"},
             },
             false);
}

TEST_F(VBScriptTest, SyntaxAndRunTimeErrorsCarryNumberLineAndColumn)
{
    RunTable(*this,
             {
                 {u"x = 1\n\ny = (2 +\n", u"error 1011 line 3"},
                 {u"x = 1\nIf x Then\n y = 2\n", u"error 1002 line 4"},
                 {u"x = \"open\n", u"error 1033 line 1"},
                 {u"Store.LogMessage 1, 1\nNext\n", u"error 1024 line 2"},
                 {u"x = 1 2", u"error 1025 line 1"},
                 {u"Class C\nEnd Class", u"error 445 line 1"},
                 {u"With Store\nEnd With", u"error 445 line 1"},
                 {u"x = 1\ny = x / 0", u"error 11 line 2"},
                 {u"Option Explicit\nDim a\na = 1\nb = 2", u"error 500 line 4"},
                 {u"x = 1\n\nx = Eval(\"1\")", u"error 445 line 3"},
                 {u"MsgBox \"hi\"", u"error 445 line 1"},
                 {u"Select Case 1\nCase 1 To 3\nEnd Select", u"error 445 line 2"},
                 {u"x = GetObject(\"a\")", u"error 445 line 1"},
                 {u"Dim a(2, 3)", u"error 445 line 1"},
                 {u"Dim a(1)\nReDim a(2, 2)", u"error 445 line 2"},
                 {u"Dim a(1)\nx = a(2)", u"error 9 line 2"},
                 {u"x = Year(1E300)", u"error 5 line 1"},
                 {u"Err.Raise 1E300", u"error 6 line 1"},
                 {u"Sub S(a)\nEnd Sub\nS 1, 2", u"error 450 line 3"},
                 {u"x = Store.NoSuch", u"error 438 line 1"},
                 {u"Set x = Nothing\ny = x.Name", u"error 424 line 2"},
             },
             false);
    // The column of a syntax error, counted from 0 on its line.
    StartEngine();
    EXPECT_EQ(Parse(u"x = 1\ny = 2 3\n", 10), SCRIPT_E_REPORTED);
    const scripttest::RecordedError& error = m_site->Errors().back();
    EXPECT_EQ(error.source, u"VBScript compilation error");
    EXPECT_EQ(error.description, u"Expected end of statement");
    EXPECT_EQ(error.line, 11u);
    EXPECT_EQ(error.character, 6);
}

TEST_F(VBScriptTest, VariantArithmeticComparisonAndConversion)
{
    RunTable(*this,
             {
                 {u"2 + 3 * 4 ^ 2 - 10 \\ 3 Mod 2", u"Double:49"},
                 {u"2 + 3 * 4 - 10 \\ 3 Mod 2", u"Integer:13"},
                 {u"-2 ^ 2", u"Double:-4"},
                 {u"7 / 2", u"Double:3.5"},
                 {u"32767 + 1", u"Long:32768"},
                 {u"2147483647 + 1", u"Double:2147483648"},
                 {u"CInt(2.5) & \" \" & CInt(3.5)", u"String:2 4"},
                 {u"\"3\" + 4", u"Double:7"},
                 {u"\"3\" + \"4\"", u"String:34"},
                 {u"\"3\" & 4", u"String:34"},
                 {u"1 & Null", u"String:1"},
                 {u"Null + 1", u"Null:"},
                 {u"Null = Null", u"Null:"},
                 {u"Null And False", u"Boolean:False"},
                 {u"True And 1", u"Integer:1"},
                 {u"CStr(True) & CStr(0.1) & CStr(1E+20) & CStr(-1.5)", u"String:True0.11E+20-1.5"},
                 {u"1 < \"a\"", u"Boolean:True"},
                 {u"\"a\" < \"B\"", u"Boolean:False"},
                 {u"Empty = 0", u"Boolean:True"},
                 {u"Empty = \"\"", u"Boolean:True"},
                 {u"Not 0", u"Integer:-1"},
                 {u"Len(\"abc\") & Left(\"abc\", 2) & Right(\"abc\", 1) & Mid(\"abcd\", 2, 2)", u"String:3abcbc"},
                 {u"InStr(\"abcabc\", \"c\") & InStr(4, \"abcabc\", \"c\") & InStrRev(\"abcabc\", \"a\")", u"String:364"},
                 {u"Replace(\"a.b.c\", \".\", \"--\") & UCase(\"x\") & LCase(\"Y\") & \"[\" & Trim(\"  t  \") & \"]\"",
                  u"String:a--b--cXy[t]"},
                 {u"Chr(65) & ChrW(66) & Asc(\"a\") & AscW(\"b\") & \"[\" & Space(2) & \"]\"", u"String:AB9798[  ]"},
                 {u"IsNumeric(\" 12 \") & IsNumeric(\"1x\") & IsNull(Null) & IsArray(Array(1)) & IsObject(Store)",
                  u"String:TrueFalseTrueTrueTrue"},
                 {u"VarType(1) & VarType(\"s\") & VarType(CLng(1)) & TypeName(Nothing)", u"String:283Nothing"},
                 {u"LBound(Array()) & UBound(Array())", u"String:0-1"},
                 {u"CDbl(\"2.5\") * 2", u"Double:5"},
                 {u"CBool(\"false\")", u"Boolean:False"},
             },
             true);
}

TEST_F(VBScriptTest, ConversionFailuresRaiseTheirNumbers)
{
    EXPECT_EQ(Outcome(u"x = CInt(40000)"), u"error 6 line 1");
    EXPECT_EQ(Outcome(u"x = \"a\" * 2"), u"error 13 line 1");
    EXPECT_EQ(Outcome(u"x = Null\ny = CStr(x)"), u"error 94 line 2");
}

TEST_F(VBScriptTest, OnErrorResumeNextRecordsTheErrorInErrAndGoesOn)
{
    EXPECT_EQ(Outcome(u"On Error Resume Next\n"
                      u"x = 1 / 0\n"
                      u"a = Err.Number & \" \" & Err.Description & \" \" & Err.Source\n"
                      u"Err.Clear\n"
                      u"b = Err.Number\n"
                      u"Err.Raise 1000, \"Mine\", \"custom\"\n"
                      u"c = Err.Number & Err.Source & Err.Description\n"
                      u"Store.Fail\n"
                      u"d = (Err.Number = &H80070005)\n"
                      u"Store.LogMessage 1, a & \"|\" & b & \"|\" & c & \"|\" & d\n"),
              u"11 Division by zero VBScript runtime error|0|1000Minecustom|True");
    // An error in a Sub without a handler ends the Sub; the caller's handler goes on.
    EXPECT_EQ(Outcome(u"Sub S()\n x = 1 / 0\n Store.LogMessage 1, \"not here\"\nEnd Sub\n"
                      u"On Error Resume Next\nS\nStore.LogMessage 1, \"after \" & Err.Number"),
              u"after 11");
    // Without a handler, Err.Raise reports its own number, source and line.
    EXPECT_EQ(Outcome(u"x = 1\nErr.Raise 1000, \"Mine\", \"custom\""), u"error 1000 line 2");
    EXPECT_EQ(m_site->Errors().back().source, u"Mine");
    EXPECT_EQ(m_site->Errors().back().description, u"custom");
}

TEST_F(VBScriptTest, ByRefWritesTheCallersVariableAndByValDoesNot)
{
    EXPECT_EQ(Outcome(u"Sub R(a)\n a = a + 1\nEnd Sub\nSub V(ByVal a)\n a = a + 1\nEnd Sub\n"
                      u"Sub E(ByRef a)\n a = \"set\"\nEnd Sub\n"
                      u"x = 1 : y = 1 : z = 1 : w = 1\nR x\nV y\nR (z)\nCall R(w)\nE q\n"
                      u"Store.LogMessage 1, x & y & z & w & q"),
              u"2112set");
}

TEST_F(VBScriptTest, HostCallsByNameWithOptionalArgumentsReferencesAndFailures)
{
    EXPECT_EQ(Outcome(u"Store.LogMessage 1, Store.GetNew(\"n\", \"/p\") & \" \" & Store.GetNew(\"n\", \"/p\", \".x\")"),
              u"/p/n<missing> /p/n.x");
    EXPECT_EQ(Outcome(u"t = \"x\"\nStore.Stamp t\nStore.LogMessage 1, t"), u"stamped x");
    EXPECT_EQ(Outcome(u"Store.Name = \"second\"\nStore.LogMessage 1, Store.Name & Store.Count & Store.Item(1).Name"),
              u"second2first");
    EXPECT_EQ(Outcome(u"Set o = Store.Item(0)\nStore.LogMessage 1, TypeName(o)"), u"Nothing");
    EXPECT_EQ(Outcome(u"x = 1\nStore.Fail 1"), u"error 80070005 line 2");
    EXPECT_EQ(m_site->Errors().back().source, u"Zantorix.DocumentStore");
    EXPECT_EQ(m_site->Errors().back().description, u"The store is closed");
    EXPECT_EQ(Outcome(u"Store.Fail"), u"error 80070005 line 1");
    EXPECT_EQ(m_site->Errors().back().source, u"VBScript runtime error");
    EXPECT_EQ(Outcome(u"Set o = CreateObject(\"No.Such.Class\")"), u"error 800401F3 line 1");
}

// A save script of the usual shape: walk the saved documents, reserve a path for
// each, log, and veto when the store fails.
TEST_F(VBScriptTest, SaveScriptWalksTheDocumentsReservesPathsAndVetoes)
{
    StartEngine();
    ASSERT_EQ(Run(u"Option Explicit\n"
                  u"Dim i, doc, path, saved\n"
                  u"For i = 0 To Store.Count - 1\n"
                  u"    Set doc = Store.Item(i)\n"
                  u"    If Not doc Is Nothing Then\n"
                  u"        path = Store.GetNew(doc.Name, \"/saved\", \".dat\")\n"
                  u"        saved = saved & path & \";\"\n"
                  u"    End If\n"
                  u"Next\n"
                  u"Store.LogMessage 1, \"saved \" & saved\n"
                  u"On Error Resume Next\n"
                  u"Store.Fail True\n"
                  u"If Err.Number <> 0 Then Store.LogMessage 2, \"veto: \" & Err.Description & \" from \" & Err.Source\n"),
              S_OK);
    EXPECT_TRUE(m_site->Errors().empty());
    const std::vector<std::pair<std::string, std::u16string>> expected{
        {"1", u"saved /saved/first.dat;"}, {"2", u"veto: The store is closed from Zantorix.DocumentStore"}};
    EXPECT_EQ(StoreCalls(), expected);
}

TEST_F(VBScriptTest, NowAndDateReadTheClockInLocalTime)
{
    const char* old = std::getenv("TZ");
    const std::optional<std::string> oldTz = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    plat::ManualClock clock(plat::FileTimeFromUnixSeconds(1781136000 + 23 * 3600 + 30 * 60)); // 2026-06-11 23:30 UTC
    plat::SetClock(&clock);
    const std::u16string now = Value(u"Year(Now) & \"-\" & Month(Now) & \"-\" & Day(Now) & \" \" & Hour(Now) & \":\" & "
                                     u"Minute(Now) & \" \" & Hour(Date) & \" \" & Minute(Time)");
    const std::u16string text = Value(u"CStr(Date) & \" \" & CStr(Time)");
    plat::SetClock(nullptr);
    if (oldTz) setenv("TZ", oldTz->c_str(), 1);
    else unsetenv("TZ");
    tzset();
    // Summer time: UTC+2, the next day.
    EXPECT_EQ(now, u"String:2026-6-12 1:30 0 30");
    EXPECT_EQ(text, u"String:6/12/2026 1:30:00 AM");
}

TEST_F(VBScriptTest, InterruptStopsAnEndlessLoopEvenUnderOnErrorResumeNext)
{
    const Case cases[] = {
        {u"x = 1\nDo: Store.Tick: n = n + 1: Loop\n", u"2"},
        {u"On Error Resume Next\nWhile True: Store.Tick: x = 1 / 0: Wend\n", u"2"},
        {u"x = 1\n\nDo: On Error Resume Next: Store.Tick: For i = 1 To 2 Step 0: Next: Loop", u"3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::Utf16ToUtf8(c.text));
        StartEngine();
        const std::uint64_t ticks = m_store->Ticks().Value();
        IActiveScript* engine = m_engine.Get();
        std::jthread interrupter([&] {
            ASSERT_TRUE(m_store->Ticks().AwaitAtLeast(ticks + 1, plat::testing::kHangGuard));
            EXCEPINFO deadline;
            deadline.scode = E_ABORT;
            deadline.bstrSource = BSTR(u"Script Execution");
            deadline.bstrDescription = BSTR(u"The script ran past its deadline");
            EXPECT_EQ(engine->InterruptScriptThread(SCRIPTTHREADID_ALL, &deadline, 0), S_OK);
        });
        EXPECT_EQ(Run(c.text), SCRIPT_E_REPORTED);
        interrupter.join();
        const scripttest::RecordedError& error = m_site->Errors().back();
        EXPECT_EQ(error.scode, E_ABORT);
        EXPECT_EQ(error.source, u"Script Execution");
        EXPECT_EQ(std::to_string(error.line), plat::Utf16ToUtf8(c.expected));
    }
}

TEST_F(VBScriptTest, DeepNestingAndRecursionGiveOutOfStackSpace)
{
    std::u16string deep = u"x = ";
    for (int i = 0; i < 5000; ++i) deep += u"(";
    deep += u"1";
    for (int i = 0; i < 5000; ++i) deep += u")";
    EXPECT_EQ(Outcome(deep), u"error 28 line 1");
    EXPECT_EQ(Outcome(u"Sub S()\n S\nEnd Sub\nS"), u"error 28 line 2");
    EXPECT_EQ(Outcome(u"On Error Resume Next\nSub S()\n S\nEnd Sub\nS\nStore.LogMessage 1, Err.Number"), u"28");
}

TEST_F(VBScriptTest, StringsCountAgainstTheMemoryCap)
{
    EXPECT_EQ(Outcome(u"On Error Resume Next\ns = Space(1000000)\nDo\n s = s & s\nLoop"), u"error 8007000E line 4");
    EXPECT_EQ(m_site->Errors().back().source, u"Script Execution");
}

} // namespace
