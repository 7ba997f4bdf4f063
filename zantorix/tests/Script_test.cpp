#include "zantorix/Script.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/config/ProtectedAppSettings.h"

namespace {

class ScriptFileTest : public ::testing::Test {
protected:
    std::u16string Write(const std::string& name, const std::string& bytes)
    {
        std::ofstream(root.Join(name), std::ios::binary) << bytes;
        return FromUtf8(root.Join(name));
    }

    testsupport::ScopedStateRoot root;
};

TEST_F(ScriptFileTest, Utf8FileBecomesTheText)
{
    struct Case {
        const char* what;
        std::string bytes;
        std::u16string text;
    };
    const Case cases[] = {
        {"plain", "WScript.Echo 1", u"WScript.Echo 1"},
        {"byte-order mark kept", "\xEF\xBB\xBFx = 1", u"\uFEFFx = 1"},
        {"multi-byte characters", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", u"\u00E9t\u00E9 \U0001F600"},
        {"invalid bytes replaced", "a\xFF" "b\xC3", u"a\uFFFDb\uFFFD"},
        {"ends at the first NUL", std::string("shown\0hidden", 12), u"shown"},
        {"empty file", "", u""},
    };
    for (const Case& c : cases) {
        CScript script;
        script.SetText(u"before");
        EXPECT_TRUE(script.LoadTextFromFile(Write("s.vbs", c.bytes))) << c.what;
        EXPECT_EQ(script.GetText(), c.text) << c.what;
    }
}

TEST_F(ScriptFileTest, UnreadableOrOversizedFileIsRefusedAndTheTextKept)
{
    testsupport::ScopedLogCapture log;
    const std::u16string big = Write("big.js", std::string(CScript::kMaxScriptFileBytes + 1, 'x'));
    std::filesystem::create_symlink(root.Join("big.js"), root.Join("link.js"));
    std::filesystem::create_directory(root.Join("folder.js"));
    for (const std::u16string& path :
         {big, FromUtf8(root.Join("missing.js")), FromUtf8(root.Join("link.js")), FromUtf8(root.Join("folder.js"))}) {
        CScript script;
        script.SetText(u"kept");
        EXPECT_FALSE(script.LoadTextFromFile(path)) << ToUtf8(path);
        EXPECT_EQ(script.GetText(), u"kept");
    }
    EXPECT_TRUE(log->Contains("big.js' -- larger than 4194304 bytes"));
    EXPECT_TRUE(log->Contains("missing.js'"));
}

TEST_F(ScriptFileTest, DirectoryLoadTakesOnlyAPlainNameInsideTheFolder)
{
    std::filesystem::create_directory(root.Join("scripts"));
    std::ofstream(root.Join("scripts/3f2a")) << "inside";
    std::ofstream(root.Join("outside")) << "outside";
    const std::u16string folder = FromUtf8(root.Join("scripts"));

    CScript script;
    script.SetScriptName(u"3f2a");
    EXPECT_TRUE(script.LoadTextFromDirectory(folder));
    EXPECT_EQ(script.GetText(), u"inside");
    EXPECT_TRUE(script.LoadTextFromDirectory(folder + u"/"));

    testsupport::ScopedLogCapture log;
    for (const std::u16string& name : std::vector<std::u16string>{u"../outside", u"..", u"..\\outside", u"sub/3f2a", u"/outside",
                                      std::u16string(u"3f2a\0x", 6), std::u16string(u"a..b")}) {
        CScript refused;
        refused.SetScriptName(name);
        refused.SetText(u"kept");
        EXPECT_FALSE(refused.LoadTextFromDirectory(folder)) << ToUtf8(name);
        EXPECT_EQ(refused.GetText(), u"kept");
    }
    EXPECT_TRUE(log->Contains("is not a plain file name"));
}

TEST(ScriptTest, ConfiguredLanguageTable)
{
    const std::pair<std::int32_t, CScript::ScriptLanguageEnum> table[] = {
        {CProtectedAppSettings::JavaScript, CScript::JScript},
        {CProtectedAppSettings::VisualBasic, CScript::VBScript},
        {CProtectedAppSettings::Unknown, CScript::NoLanguage},
        {3, CScript::NoLanguage},
        {-1, CScript::NoLanguage},
    };
    for (const auto& [configured, language] : table) EXPECT_EQ(ScriptLanguageFromSettings(configured), language) << configured;
}

TEST(ScriptTest, EqualityIgnoresCaseOfNameAndTextButNotLanguage)
{
    CScript a;
    EXPECT_EQ(a.GetScriptLang(), CScript::NoLanguage);
    EXPECT_TRUE(a.ShouldRun(nullptr));
    a.SetScriptName(u"Save");
    a.SetText(u"WScript.Echo");
    a.SetScriptLang(CScript::VBScript);
    CScript b = a;
    b.SetScriptName(u"SAVE");
    b.SetText(u"wscript.echo");
    EXPECT_TRUE(a == b);
    b.SetScriptLang(CScript::JScript);
    EXPECT_TRUE(a != b);
    b = a;
    b.SetText(u"WScript.Echo 2");
    EXPECT_FALSE(a == b);
}

} // namespace
