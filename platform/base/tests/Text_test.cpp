#include <gtest/gtest.h>

#include "platform/base/Text.h"

using namespace plat;

TEST(Text, Utf8RoundTripIncludingAstralPlane)
{
    const std::u16string text = u"Grüße € \U0001F600 日本";
    EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
    EXPECT_EQ(Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(Text, LoneSurrogatesBecomeReplacementCharacters)
{
    const char16_t high[] = {u'a', 0xD800, u'b', 0};
    const char16_t low[] = {0xDC00, 0};
    EXPECT_EQ(Utf16ToUtf8(high), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(Utf16ToUtf8(low), "\xEF\xBF\xBD");
    EXPECT_EQ(Utf16ToWide(high), std::wstring(L"a\uFFFDb"));
}

struct BadUtf8Case {
    const char* name;
    std::string bytes;
    std::u16string expected;
};

TEST(Text, InvalidUtf8IsReplacedNotTrusted)
{
    const BadUtf8Case cases[] = {
        {"lone continuation", "a\x80z", u"a\uFFFDz"},
        {"truncated two-byte at end", "a\xC3", u"a\uFFFD"},
        {"truncated three-byte before ASCII", "\xE2\x82z", u"\uFFFDz"},
        {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"invalid lead byte", "\xFF", u"\uFFFD"},
        {"embedded NUL kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToUtf16(c.bytes), c.expected) << c.name;
    }
}

TEST(Text, AnsiIsWindows1252)
{
    EXPECT_EQ(AnsiToUtf16("\x80\x93\xE9\x81"), u"\u20AC\u201C\u00E9\u0081");
    EXPECT_EQ(Utf16ToAnsi(u"\u20AC\u201C\u00E9"), "\x80\x93\xE9");
    // Characters the code page lacks, and a whole astral character, become one '?'.
    EXPECT_EQ(Utf16ToAnsi(u"a\u65E5\U0001F600b"), "a??b");
}

TEST(Text, CutToUnitsNeverSplitsASurrogatePair)
{
    const std::u16string text = u"ab\U0001F600c";
    EXPECT_EQ(CutToUnits(text, 3), u"ab");
    EXPECT_EQ(CutToUnits(text, 4), u"ab\U0001F600");
    EXPECT_EQ(CutToUnits(text, 10), text);
    EXPECT_EQ(CutToUnits(text, 0), u"");
}

TEST(Text, UpperCasingIsLocaleIndependent)
{
    EXPECT_EQ(ToUpperCopy(u"notepad.exe"), u"NOTEPAD.EXE");
    EXPECT_EQ(ToUpperCopy(u"äöüéÿ"), u"ÄÖÜÉŸ");
    EXPECT_EQ(ToUpperCopy(u"ßµ÷"), u"ßµ÷"); // no single-unit upper case: unchanged
    EXPECT_EQ(ToUpperCopy(u"łńžāı"), u"ŁŃŽĀI");
    EXPECT_EQ(ToUpperCopy(u"αβγς"), u"ΑΒΓΣ");
    EXPECT_EQ(ToUpperCopy(u"привет ё"), u"ПРИВЕТ Ё");
    EXPECT_TRUE(EqualsNoCase(u"Software\\Quorlan", u"SOFTWARE\\quorlan"));
    EXPECT_FALSE(EqualsNoCase(u"abc", u"abd"));
}

// What could end, rewrite or hide a line of a log is written as an escape; the
// rest (a backslash, other languages, invalid bytes) stays.
TEST(Text, ControlCharactersAreEscapedForALog)
{
    struct Case {
        std::string utf8;
        std::string escaped;
    };
    const Case cases[] = {
        {"DOMAIN\\user", "DOMAIN\\user"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"\x1b[2K\x1b]0;t\x07\x08", "\\x1b[2K\\x1b]0;t\\x07\\x08"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {"nel\xc2\x85" "csi\xc2\x9b", "nel\\x85csi\\x9b"},
        {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
        // The edges of both control ranges: the last of each is escaped, the
        // first character after each is kept.
        {"us\x1f" "sp " "tilde~", "us\\x1fsp tilde~"},
        {"apc\xc2\x9f" "nbsp\xc2\xa0", "apc\\x9fnbsp\xc2\xa0"},
        {"caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80"},
        {"bad \xc2 \xe2\x80 \xff", "bad \xc2 \xe2\x80 \xff"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plat::EscapeControlCharacters(c.utf8), c.escaped) << c.escaped;
        // The UTF-16 form says the same of valid text.
        if (c.escaped.find("bad") == std::string::npos) {
            EXPECT_EQ(plat::EscapeControlCharacters(plat::Utf8ToUtf16(c.utf8)), plat::Utf8ToUtf16(c.escaped)) << c.escaped;
        }
    }
}
