#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/StringHelpers.h"
#include "kestrovaqx/config/XmlConfigValues.h"
#include "kestrovaqx/config/XmlParseException.h"

namespace {

using Values = CXmlConfigValues;

enum class Type { Boolean, Integer, Unsigned, Time, Minutes, Day, Guid };

// Every converter's result as one number: booleans 0/1, times hh*10000+mm*100+ss,
// GUIDs their Data1; nullopt for a rejected text.
std::optional<std::int64_t> Convert(Type type, const std::u16string& text, std::u16string& rejectedText)
{
    try {
        switch (type) {
        case Type::Boolean: return Values::Boolean(text) ? 1 : 0;
        case Type::Integer: return Values::Integer(text);
        case Type::Unsigned: return Values::Unsigned(text);
        case Type::Time: {
            const XmlTimeValue t = Values::Time(text);
            return t.Hour * 10000 + t.Minute * 100 + t.Second;
        }
        case Type::Minutes: return Values::Minutes(text);
        case Type::Day: return Values::Day(text);
        case Type::Guid: {
            const auto g = Values::Guid(text);
            if (!g) return std::nullopt;
            return g->Data1;
        }
        }
    } catch (const CXmlParseException& e) {
        rejectedText = e.GetText();
    }
    return std::nullopt;
}

} // namespace

TEST(XmlConfigValues, ConverterTable)
{
    constexpr std::optional<std::int64_t> kRejected;
    struct Case {
        Type type;
        std::u16string text;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {Type::Boolean, u"true", 1},
        {Type::Boolean, u" FaLsE\r\n", 0},
        {Type::Boolean, u"TRUE", 1},
        {Type::Boolean, u"1", kRejected},
        {Type::Boolean, u"yes", kRejected},
        {Type::Boolean, u"", kRejected},

        {Type::Integer, u"-12", -12},
        {Type::Integer, u"+7", 7},
        {Type::Integer, u"\t42abc", 42},              // what follows the digits is ignored
        {Type::Integer, u"0x10", 0},                  // no hexadecimal
        {Type::Integer, u"2147483647", INT32_MAX},
        {Type::Integer, u"2147483648", INT32_MAX},    // clamped, not wrapped
        {Type::Integer, u"-2147483648", INT32_MIN},
        {Type::Integer, u"-99999999999999999999", INT32_MIN},
        {Type::Integer, u"-", kRejected},
        {Type::Integer, u"- 5", kRejected},
        {Type::Integer, u"abc", kRejected},

        {Type::Unsigned, u"4294967295", UINT32_MAX},
        {Type::Unsigned, u"4294967296", UINT32_MAX},  // beyond 32 bits
        {Type::Unsigned, u"99999999999999999999999", UINT32_MAX},
        {Type::Unsigned, u" 25 minutes", 25},
        {Type::Unsigned, u"-1", kRejected},
        {Type::Unsigned, u"-0", kRejected},           // a sign is no digit
        {Type::Unsigned, u"+5", kRejected},
        {Type::Unsigned, u"", kRejected},

        {Type::Time, u"07:05", 70500},                // seconds default to 0
        {Type::Time, u"7:5:9", 70509},
        {Type::Time, u"23:59:59", 235959},
        {Type::Time, u"7h:05", 70500},                // text between the hours and the colon is skipped
        {Type::Time, u"07 :05", 70500},
        {Type::Time, u"07:05pm", 70500},              // what follows the last number is ignored
        {Type::Time, u"00007:05", 70500},
        {Type::Time, u"07:05:", kRejected},           // a trailing colon
        {Type::Time, u"07:", kRejected},
        {Type::Time, u"24:00", kRejected},
        {Type::Time, u"07:60", kRejected},
        {Type::Time, u"07:05:60", kRejected},
        {Type::Time, u"07: 05", kRejected},           // a number right after its colon
        {Type::Time, u"0705", kRejected},
        {Type::Time, u":05", kRejected},
        {Type::Time, u"07:05:x", kRejected},

        {Type::Minutes, u"Never", 0},
        {Type::Minutes, u"0", 0},
        {Type::Minutes, u"15", 900},
        {Type::Minutes, u" 15 ", 900},
        {Type::Minutes, u" Never", kRejected},        // "Never" only as it stands
        {Type::Minutes, u"never", kRejected},
        {Type::Minutes, u"35791394", 35791394LL * 60},
        {Type::Minutes, u"35791395", Values::kMaxTimeoutSeconds}, // the product is clamped
        {Type::Minutes, u"4294967295", Values::kMaxTimeoutSeconds},

        {Type::Day, u"Monday", 1},
        {Type::Day, u"wednesday", 4},
        {Type::Day, u" SUNDAY ", 64},
        {Type::Day, u"Mon", kRejected},

        {Type::Guid, u"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", 0x0a1b2c3d},
        {Type::Guid, u" 0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\n", 0x0a1b2c3d},
        {Type::Guid, u"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", kRejected},
        {Type::Guid, u"0a1b2c3d4e5f60718293a4b5c6d7e8f9", kRejected},
        {Type::Guid, u"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg", kRejected},
    };
    for (const auto& c : cases) {
        std::u16string rejectedText = u"<none>";
        const auto got = Convert(c.type, c.text, rejectedText);
        EXPECT_EQ(got, c.expected) << "type " << static_cast<int>(c.type) << " text '" << ToUtf8(c.text) << "'";
        if (!c.expected && c.type != Type::Guid) {
            // The exception carries the trimmed text.
            EXPECT_EQ(rejectedText, Values::Trim(c.text)) << ToUtf8(c.text);
        }
    }
}

TEST(XmlConfigValues, TrimRemovesOnlySpaceCrTabLf)
{
    EXPECT_EQ(Values::Trim(u" \r\t\n a b \n\t\r "), u"a b");
    EXPECT_EQ(Values::Trim(u" \r\n\t"), u"");
    EXPECT_EQ(Values::Trim(u"\u00A0x\v"), u"\u00A0x\v"); // no-break space and vertical tab stay
}

TEST(XmlConfigValues, ClampToInt32)
{
    EXPECT_EQ(Values::ClampToInt32(5), 5);
    EXPECT_EQ(Values::ClampToInt32(0x7FFFFFFFu), INT32_MAX);
    EXPECT_EQ(Values::ClampToInt32(0x80000000u), INT32_MAX);
    EXPECT_EQ(Values::ClampToInt32(UINT32_MAX), INT32_MAX);
}
