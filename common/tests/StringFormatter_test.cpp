#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "common/StringFormatter.h"
#include "common/StringHelpers.h"

namespace {

const CStringFormatter& F() { return CStringFormatter::Shared(); }

std::u16string ErrorOf(const std::function<void()>& call, std::int32_t* code = nullptr)
{
    try {
        call();
    } catch (const CIntlHelperException& e) {
        if (code) *code = e.GetCode();
        return e.GetMessage();
    }
    return u"(no error)";
}

} // namespace

TEST(StringFormatter, PositionalInsertsAndLiterals)
{
    EXPECT_EQ(F().Format(u"{1:%s} and {0:%d}", 7, u"x"), u"x and 7");
    EXPECT_EQ(F().Format(u"a\\{0:%d}"), u"a{0:%d}");
    EXPECT_EQ(F().Format(u"C:\\\\temp"), u"C:\\temp");
    EXPECT_EQ(F().Format(u"{} {1} {x:%d}"), u"{} {1} {x:%d}");
    EXPECT_EQ(F().Format(u"{1x {0:%d}", 5), u"{1x 5");
    EXPECT_EQ(F().Format(u"abc {0:%d"), u"abc ");
    EXPECT_EQ(F().Format(u"{0:d}", 3), u"d");
    EXPECT_EQ(F().Format(u"no inserts"), u"no inserts");
    // More arguments than inserts is fine: extra ones are ignored.
    EXPECT_EQ(F().Format(u"{0:%d}", 1, 2), u"1");
}

struct ConversionCase {
    const char* name;
    std::u16string format;
    std::function<std::u16string()> run;
    std::u16string expected;
};

TEST(StringFormatter, ConversionsFollowWindowsPrintf)
{
    const std::int64_t big = 1234567890123ll;
    const ConversionCase cases[] = {
        {"32-bit signed", u"{0:%d}", [] { return F().Format(u"{0:%d}", -42); }, u"-42"},
        {"32-bit truncation", u"{0:%d}", [=] { return F().Format(u"{0:%d}", big); }, u"1912276171"},
        {"I64 keeps 64 bits", u"{0:%I64i}", [=] { return F().Format(u"{0:%I64i}", big); }, u"1234567890123"},
        {"h sign-extends", u"{0:%hd}", [] { return F().Format(u"{0:%hd}", 65535); }, u"-1"},
        {"hu stays unsigned", u"{0:%hu}", [] { return F().Format(u"{0:%hu}", 65535); }, u"65535"},
        {"lu is 32-bit", u"{0:%lu}", [] { return F().Format(u"{0:%lu}", 4294967296ll + 5); }, u"5"},
        {"zero padded hex", u"{0:%08X}", [] { return F().Format(u"{0:%08X}", 0xBEEFu); }, u"0000BEEF"},
        {"alternate hex", u"{0:%#x}", [] { return F().Format(u"{0:%#x}", 0x80004005u); }, u"0x80004005"},
        {"unsigned of negative", u"{0:%u}", [] { return F().Format(u"{0:%u}", -1); }, u"4294967295"},
        {"double precision", u"{0:%.1f}", [] { return F().Format(u"{0:%.1f}", 2.25); }, u"2.2"},
        {"wide string", u"{0:%s}", [] { return F().Format(u"{0:%s}", u"h\u00e9llo"); }, u"h\u00e9llo"},
        {"narrow string is ANSI", u"{0:%S}", [] { return F().Format(u"{0:%S}", "\x80uro"); }, u"\u20ACuro"},
        {"string width and left flag", u"[{0:%-5s}]", [] { return F().Format(u"[{0:%-5s}]", u"ab"); }, u"[ab   ]"},
        {"string precision", u"{0:%.2s}", [] { return F().Format(u"{0:%.2s}", u"abcdef"); }, u"ab"},
        {"null string", u"{0:%s}", [] { return F().Format(u"{0:%s}", static_cast<const char16_t*>(nullptr)); }, u"(null)"},
        {"wide char", u"{0:%c}", [] { return F().Format(u"{0:%c}", u'\u00e9'); }, u"\u00e9"},
        {"narrow char", u"{0:%C}", [] { return F().Format(u"{0:%C}", 'z'); }, u"z"},
        {"pointer", u"{0:%p}", [] { return F().Format(u"{0:%p}", reinterpret_cast<const void*>(0x1234)); }, u"0000000000001234"},
        {"literal text and %% before", u"{0:100%% of %d}", [] { return F().Format(u"{0:100%% of %d}", 9); }, u"100% of 9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(), c.expected) << c.name;
    }
}

TEST(StringFormatter, InsertIsCutAt4095Units)
{
    std::u16string longText(5000, u'x');
    EXPECT_EQ(F().Format(u"{0:%s}", longText).size(), kMaxInsertLength);
    EXPECT_EQ(F().Format(u"{0:%s}!", longText).size(), kMaxInsertLength + 1);
}

struct ErrorCase {
    const char* name;
    std::function<void()> call;
    std::u16string message;
    std::int32_t code;
};

TEST(StringFormatter, MalformedFormatsRaise)
{
    const ErrorCase cases[] = {
        {"repeated index", [] { F().Format(u"{0:%d} {0:%d}", 1); }, u"Argument indexes may not be repeated in the format string.", 8},
        {"gap in numbers", [] { F().Format(u"{0:%d} {2:%d}", 1, 2, 3); }, u"Invalid insert format", 8},
        {"empty number", [] { F().Format(u"{:%d}", 1); }, u"Got empty text for insert number", 8},
        {"size prefix on c", [] { F().Format(u"{0:%hc}", 1); }, u"Size specifiers not supported with c, C, s or S", 8},
        {"size prefix on s", [] { F().Format(u"{0:%ls}", u"x"); }, u"Size specifiers not supported with c, C, s or S", 8},
        {"%n refused", [] { F().Format(u"{0:%n}", 1); }, u"Invalid insert format", 8},
        {"star width refused", [] { F().Format(u"{0:%*d}", 1); }, u"Invalid insert format", 8},
        {"two conversions", [] { F().Format(u"{0:%d%d}", 1); }, u"Invalid insert format", 8},
        {"empty insert format", [] { F().Format(u"{0:}", 1); }, u"Invalid insert format", 8},
        {"missing argument", [] { F().Format(u"{0:%d} {1:%d}", 1); }, u"Missing argument for insert number 1", 8},
        {"number for a string", [] { F().Format(u"{0:%s}", 5); },
         u"Access violation while formatting '%s' argument 0. This could mean the argument is not a TCHAR*", 11},
        {"wide for narrow", [] { F().Format(u"{1:%S}{0:%d}", 1, u"x"); },
         u"Access violation while formatting '%S' argument 1. This could mean the argument is not a TCHAR*", 11},
        {"string for a number", [] { F().Format(u"{0:%d}", u"x"); }, u"Invalid insert format", 8},
    };
    for (const auto& c : cases) {
        std::int32_t code = 0;
        EXPECT_EQ(ErrorOf(c.call, &code), c.message) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
    }
}

TEST(StringFormatter, NoThrowReturnsFormatWithMarker)
{
    EXPECT_EQ(F().FormatNoThrow(u"{0:%d} {0:%d}", 1), u"{0:%d} {0:%d}***formatting error***");
    EXPECT_EQ(F().FormatNoThrow(u"{0:%d}"), u"{0:%d}***formatting error***");
    EXPECT_EQ(F().FormatNoThrow(u"{0:%d}", 4), u"4");
}

TEST(StringFormatter, StepsCanBeReplacedByADerivedFormatter)
{
    struct Shouting : CStringFormatter {
        std::u16string AssembleResult(const ParseState& state) const override
        {
            auto text = CStringFormatter::AssembleResult(state);
            ToUpper(text);
            return text;
        }
    } shouting;
    EXPECT_EQ(shouting.Format(u"id {0:%s}", u"abc"), u"ID ABC");
}

TEST(StringHelpers, NumbersAndPaths)
{
    EXPECT_EQ(IntToString(-5), u"-5");
    EXPECT_EQ(UIntToString(4000000000u), u"4000000000");
    EXPECT_EQ(Int64ToString(-9000000000ll), u"-9000000000");
    EXPECT_EQ(HexToString(255), u"0xff");
    EXPECT_EQ(IntToStringA(12), "12");
    EXPECT_EQ(JoinPath(u"/a", u"b"), u"/a/b");
    EXPECT_EQ(JoinPath(u"/a/", u"/b"), u"/a/b");
    EXPECT_EQ(JoinPath(u"/a/", u"b"), u"/a/b");
    EXPECT_EQ(JoinPath(u"/a", u"/b"), u"/a/b");
    EXPECT_EQ(JoinPath(u"", u"b"), u"b");
    EXPECT_EQ(JoinPath(u"/a", u""), u"/a");
    EXPECT_EQ(JoinPath(u"/a", u""), u"/a");
    EXPECT_EQ(JoinPath(std::string("/x"), std::string("y")), "/x/y");
}

TEST(StringHelpers, CreateDirectoryRecursive)
{
    char pattern[] = "/tmp/kestrova-dirs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    EXPECT_EQ(CreateDirectoryRecursive(root), 0); // exists already
    EXPECT_EQ(CreateDirectoryRecursive(FromUtf8(root + "/x/y/z")), 0);
    struct stat st{};
    ASSERT_EQ(::stat((root + "/x/y/z").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A file in the way is a failure, not success.
    FILE* f = std::fopen((root + "/file").c_str(), "w");
    std::fclose(f);
    EXPECT_EQ(CreateDirectoryRecursive(root + "/file"), -1);
    EXPECT_EQ(CreateDirectoryRecursive(root + "/file/sub"), -1);
    std::filesystem::remove_all(root);
}
