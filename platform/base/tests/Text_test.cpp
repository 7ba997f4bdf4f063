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
