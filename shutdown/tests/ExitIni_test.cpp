#include "shutdown/ExitIni.h"

#include <gtest/gtest.h>

#include <string>

#include "shutdown/ServiceProtocol.h"

namespace {

TEST(ExitIni, NamesMatchInAnyCaseAndValuesAreTrimmedAndUnquoted)
{
    const CExitIni ini = CExitIni::Parse("\xEF\xBB\xBF; made by hand\r\n"
                                         "[general]\r\n"
                                         "  shutdowndelay =  7 \r\n"
                                         "[PROCESSES]\r\n"
                                         "Notepad.exe=Terminate\r\n"
                                         "winword.exe = \"KillElseAbort\"\r\n");
    EXPECT_EQ(ini.GetString(u"General", u"ShutdownDelay"), u"7");
    EXPECT_EQ(ini.GetString(u"Processes", u"NOTEPAD.EXE"), u"Terminate");
    EXPECT_EQ(ini.GetString(u"Processes", u"WinWord.exe"), u"KillElseAbort");
    EXPECT_EQ(ini.Keys(u"processes"), (std::vector<std::u16string>{u"Notepad.exe", u"winword.exe"}));
    EXPECT_FALSE(ini.GetString(u"Processes", u"ShutdownDelay"));
    EXPECT_FALSE(ini.GetString(u"Other", u"x"));
}

TEST(ExitIni, MalformedLinesAreSkippedAndTheFirstOfARepeatedNameCounts)
{
    const CExitIni ini = CExitIni::Parse("[Processes\n"
                                         "underbrokenheader.exe=Kill\n"
                                         "[Processes]\n"
                                         "=Kill\n"
                                         "no equals sign\n"
                                         ";commented.exe=Kill\n"
                                         "a.exe=Kill\n"
                                         "A.EXE=Abort\n"
                                         "[Other]\n"
                                         "b.exe=Kill\n"
                                         "[processes]\n"
                                         "c.exe=Kill\n");
    EXPECT_EQ(ini.Keys(u"Processes"), std::vector<std::u16string>{u"a.exe"});
    EXPECT_EQ(ini.GetString(u"Processes", u"a.exe"), u"Kill");
}

TEST(ExitIni, EveryKeyAndEveryValueIsReadWhole)
{
    std::string text = "[Processes]\n";
    const std::string longValue = "TerminateAfterAllTheOthersHaveGoneElseAbort";
    for (int i = 0; i < 300; ++i) text += "a-program-with-a-rather-long-name-" + std::to_string(i) + ".exe=" + longValue + "\n";
    const CExitIni ini = CExitIni::Parse(text);
    const auto keys = ini.Keys(u"Processes");
    ASSERT_EQ(keys.size(), 300u);
    EXPECT_EQ(keys.back(), u"a-program-with-a-rather-long-name-299.exe");
    EXPECT_EQ(ini.GetString(u"Processes", keys.back()),
              std::u16string(longValue.begin(), longValue.end()));
    EXPECT_EQ(ClassifyProcessRule(*ini.GetString(u"Processes", keys.back())), ProcessRule::TerminateElseAbort);
}

TEST(ProcessRules, ValuesAreClassifiedWithoutRegardToCase)
{
    const struct {
        std::u16string value;
        ProcessRule rule;
    } cases[] = {
        {u"Terminate", ProcessRule::Terminate},
        {u"kill", ProcessRule::Terminate},
        {u"Killer", ProcessRule::Terminate},
        {u"TerminateElseAbort", ProcessRule::TerminateElseAbort},
        {u"KILLELSEABORT", ProcessRule::TerminateElseAbort},
        {u"Kill, ElseAbort", ProcessRule::TerminateElseAbort},
        {u"ElseAbort", ProcessRule::None}, // no "Terminate"/"Kill" in front
        {u"abort", ProcessRule::Abort},
        {u"CANCEL", ProcessRule::Abort},
        {u"Abort now", ProcessRule::None}, // the whole value counts
        {u"Ignore", ProcessRule::None},
        {u"", ProcessRule::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value.begin(), c.value.end()));
        EXPECT_EQ(ClassifyProcessRule(c.value), c.rule);
    }
}

TEST(ServiceProtocol, OnlyOneArgumentStartingWithADigitIsTheProtocol)
{
    const struct {
        std::vector<std::string> arguments;
        std::optional<UINT> flags;
    } cases[] = {
        {{"9"}, 9u},
        {{"13"}, 13u},
        {{"2"}, 2u},
        {{"6"}, 6u},
        {{"9x"}, 9u},
        {{"0"}, 0u},
        {{"99999999999"}, 0xFFFFFFFFu},
        {{"9", "x"}, std::nullopt},
        {{"x"}, std::nullopt},
        {{" 9"}, std::nullopt},
        {{""}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(ServiceProtocolFlags(c.arguments), c.flags);
    }
}

} // namespace
