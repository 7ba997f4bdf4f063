#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/CheckedConvert.h"
#include "pelluvin/messages/ClientInfoMsg.h"
#include "pelluvin/messages/IdentityMsgs.h"
#include "pelluvin/messages/MessageFactory.h"
#include "pelluvin/messages/MsgReader.h"
#include "pelluvin/messages/MsgWriter.h"
#include "platform/base/Text.h"
#include "pelluvin/messages/tests/MsgTestSupport.h"

using namespace msgtest;
using namespace std::string_literals;

namespace {

const Raised kSmaller{"The message is smaller than expected.", "ReadBinary"};
const Raised kStringSmaller{"The message is smaller than expected.", "ReadString"};
const Raised kOutOfRange{"String size out of range in protocol", "ReadString"};
Raised Larger(const char* site) { return {"The message packet was larger than expected", site}; }

} // namespace

// The field rules as the readers of real messages meet them: a one-string message
// (guard of 4 bytes) and the fixed 12-byte notice of an unknown type.
TEST(MsgEncoding, ReadersKeepTheLimitsAndTheGuard)
{
    const std::u16string longest(2097144, u'x');
    struct Case {
        const char* name;
        std::int32_t type;
        Bytes body;
        bool nullBody;
        Raised raised;
    };
    const Case cases[] = {
        {"wide count 0 is 4 bytes", 38, Body().I32(0), false, {}},
        {"wide count 2,097,144 with its bytes", 38, Body().Wide(longest), false, {}},
        {"wide count 2,097,145", 38, Body().I32(2097145).Fill(8), false, kOutOfRange},
        {"wide count -1", 38, Body().I32(-1).Fill(8), false, kOutOfRange},
        {"units missing", 38, Body().I32(3).Units(u"ab"), false, kStringSmaller},
        {"one byte over", 38, Body().Wide(u"id").U8(0), false, Larger("CChangeClientIdMsg::Deserialize")},
        {"guard, empty body", 38, {}, false, {}},
        {"guard, short body", 38, Body().Fill(3), false, Larger("CChangeClientIdMsg::Deserialize")},
        {"guard, no body but a length", 38, Body().Fill(6), true, Larger("CChangeClientIdMsg::Deserialize")},
        {"fixed fields exact", 12, Body().I32(99).Fill(8), false, {}},
        {"fixed fields one byte over", 12, Body().I32(99).Fill(9), false, Larger("CUnknownMsgTypeMsg::Deserialize")},
        {"fixed fields one byte short", 12, Body().I32(99).Fill(7), false, Larger("CUnknownMsgTypeMsg::Deserialize")},
        {"unguarded reader, one byte short of its count", 42, Body().Fill(3), false, kSmaller},
    };
    CMessageFactory factory;
    for (const auto& c : cases) {
        auto message = factory.CreateMsg(c.type);
        const auto length = static_cast<std::int32_t>(c.body.size());
        EXPECT_EQ(SanityFailure([&] { message->Deserialize(length, c.nullBody ? nullptr : c.body.data()); }), c.raised)
            << c.name;
    }
}

TEST(MsgEncoding, WideStringsKeepEveryUnit)
{
    const std::u16string text = u"n\u00e9e\0\U0001F600"s;
    CChangeClientIdMsg message;
    Read(message, Body().Wide(text));
    EXPECT_EQ(message.GetClientId(), text);
    EXPECT_EQ(Serialized(message), Body().Wide(text).Get());
}

TEST(MsgEncoding, NarrowStringsTravelInTheAnsiCodePage)
{
    struct Case {
        const char* name;
        Bytes body;
        Raised raised;
        std::u16string text;
    };
    const std::string longest(8192, 'n');
    const Case cases[] = {
        {"0 bytes", Body().I32(0), {}, u""},
        {"8,192 bytes", Body().I32(8192).Text(longest), {}, std::u16string(8192, u'n')},
        {"code page 1252", Body().I32(3).Text("\x80\xE9" "a"), {}, u"\u20AC\u00E9a"},
        {"8,193 bytes", Body().I32(8193).Text(longest).Text("n"), kOutOfRange, u""},
        {"-1", Body().I32(-1), kOutOfRange, u""},
        {"bytes missing", Body().I32(4).Text("abc"), kStringSmaller, u""},
        {"count cut short", Body().Fill(3), kStringSmaller, u""},
    };
    for (const auto& c : cases) {
        std::u16string text;
        CMsgReader reader(static_cast<std::int32_t>(c.body.size()), c.body.data());
        EXPECT_EQ(SanityFailure([&] { reader.ReadNarrowString(text); }), c.raised) << c.name;
        if (c.raised == Raised{}) {
            EXPECT_EQ(text, c.text) << c.name;
            CMsgWriter counter;
            counter.WriteNarrowString(text);
            CMsgWriter writer(counter.Size());
            writer.WriteNarrowString(text);
            EXPECT_EQ(Bytes(writer.Data().begin(), writer.Data().end()), c.body) << c.name;
        }
    }
}

// "\u20AC" is 0x80 in the code page and so sorts before "\u00E9" (0xE9) on the
// wire, although it sorts after it as UTF-16.
TEST(MsgEncoding, MapsTravelInByteOrderOfTheirNarrowKeys)
{
    const std::map<std::u16string, std::u16string> map = {
        {u"\u00E9", u"e"}, {u"\u20AC", u"euro"}, {u"b", u"2"}, {u"Z", u""}};
    CMsgWriter writer(64);
    writer.WriteNarrowMap(map);
    const Bytes expected = Body()
                               .I32(4)
                               .I32(1).Text("Z").I32(0)
                               .I32(1).Text("b").I32(1).Text("2")
                               .I32(1).Text("\x80").I32(4).Text("euro")
                               .I32(1).Text("\xE9").I32(1).Text("e");
    ASSERT_EQ(writer.Size(), expected.size());
    EXPECT_EQ(Bytes(writer.Data().begin(), writer.Data().end()), expected);

    const Bytes twice = Body().I32(2).I32(1).Text("a").I32(1).Text("1").I32(1).Text("a").I32(1).Text("2");
    std::map<std::u16string, std::u16string> read;
    CMsgReader reader(static_cast<std::int32_t>(twice.size()), twice.data());
    reader.ReadNarrowMap(read);
    EXPECT_EQ(read, (std::map<std::u16string, std::u16string>{{u"a", u"2"}}));
}

TEST(MsgEncoding, ListCountsAreSignedOrUnsignedAndNeverOutrunTheBody)
{
    struct Case {
        const char* name;
        CMsgReader::Count kind;
        std::int32_t count;
        std::size_t itemBytes;
        Raised raised;
        std::size_t items;
    };
    const Case cases[] = {
        {"signed -1 reads nothing", CMsgReader::Count::Signed, -1, 0, {}, 0},
        {"unsigned -1 asks for too much", CMsgReader::Count::Unsigned, -1, 0, kSmaller, 0},
        {"all items there", CMsgReader::Count::Unsigned, 3, 48, {}, 3},
        {"one item short", CMsgReader::Count::Signed, 3, 47, kSmaller, 0},
        {"huge count", CMsgReader::Count::Signed, std::numeric_limits<std::int32_t>::max(), 48, kSmaller, 0},
    };
    for (const auto& c : cases) {
        const Bytes body = Body().I32(c.count).Fill(c.itemBytes);
        CMsgReader reader(static_cast<std::int32_t>(body.size()), body.data());
        std::size_t items = 0;
        EXPECT_EQ(SanityFailure([&] { items = reader.ReadCount(c.kind, 16); }), c.raised) << c.name;
        EXPECT_EQ(items, c.items) << c.name;
    }
}

TEST(MsgEncoding, FixedTextFieldsKeepRoomForTheirNul)
{
    const std::u16string name40(40, u'h');
    const Bytes body = Body().Wide(name40).Wide(u"abc\U0001F600");
    CMsgReader reader(static_cast<std::int32_t>(body.size()), body.data());
    EXPECT_EQ(reader.ReadFixedText(32), std::u16string(31, u'h'));
    EXPECT_EQ(reader.ReadFixedText(5), u"abc") << "a surrogate pair is never cut in two";

    CMsgWriter writer(64);
    writer.WriteFixedText(u"ab\0cd"s, 16);
    writer.WriteFixedText(name40, 32);
    EXPECT_EQ(Bytes(writer.Data().begin(), writer.Data().end()),
              Body().Wide(u"ab").Wide(std::u16string(31, u'h')).Get());
}

// A size pass writes nothing, whatever buffer it is handed; the fill pass
// writes exactly the reported size and the same bytes whatever the capacity.
TEST(MsgEncoding, SizePassWritesNothingAndMatchesTheFillPass)
{
    CClientInfoMsg message;
    message.SetRecords(std::vector<NetworkAdapterRecord>(2));
    message.SetComputerName(u"PC-1");
    message.SetBatteryState(CClientInfoMsg::kNoBattery);

    std::int32_t size = 0;
    message.Serialize(size, nullptr);
    ASSERT_EQ(size, 4 + 2 * 524 + 4 * 4 + 2 * 4 + 4);

    Bytes canary(static_cast<std::size_t>(size) + 16, 0xCD);
    for (std::int32_t capacity : {0, size - 1}) {
        std::int32_t reported = capacity;
        message.Serialize(reported, canary.data());
        EXPECT_EQ(reported, size);
        EXPECT_EQ(canary, Bytes(canary.size(), 0xCD)) << "capacity " << capacity;
    }
    std::int32_t reported = size + 16;
    message.Serialize(reported, canary.data());
    EXPECT_EQ(reported, size);
    EXPECT_EQ(Bytes(canary.begin() + size, canary.end()), Bytes(16, 0xCD));
    EXPECT_EQ(Bytes(canary.begin(), canary.begin() + size), Serialized(message));
}

TEST(MsgEncoding, CheckedConvertRefusesWhatDoesNotFit)
{
    const Raised overflow{"Overflow converting types of different sizes", "checked_convert"};
    EXPECT_EQ(SanityFailure([] { (void)checked_convert<std::int32_t>(std::size_t{1} << 31); }), overflow);
    EXPECT_EQ(SanityFailure([] { (void)checked_convert<std::uint32_t>(std::int64_t{-1}); }), overflow);
    EXPECT_EQ(checked_convert<std::int32_t>(std::size_t{2147483647}), 2147483647);
    EXPECT_EQ(checked_convert<std::uint8_t>(255), 255);
}
