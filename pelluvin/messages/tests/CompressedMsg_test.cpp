#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/QuorlanException.h"
#include "common/testsupport/StateRoot.h"
#include "pelluvin/messages/BinaryMsg.h"
#include "pelluvin/messages/CompressedMsg.h"
#include "pelluvin/messages/TextMsgBase.h"
#include "pelluvin/messages/tests/MsgTestSupport.h"
#include "platform/base/Text.h"

using namespace msgtest;
using namespace std::string_literals;

namespace {

// Any type number of a compressed class does; the base reads every one alike.
constexpr std::int32_t kCompressedType = 55;
constexpr std::int32_t kTextType = 49;

Bytes Random(std::size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    Bytes bytes(count);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
    return bytes;
}

Bytes Deflate(const Bytes& payload)
{
    uLongf size = compressBound(static_cast<uLong>(payload.size()));
    Bytes out(size);
    EXPECT_EQ(compress(out.data(), &size, payload.data(), static_cast<uLong>(payload.size())), Z_OK);
    out.resize(size);
    return out;
}

Bytes Utf16(std::u16string_view text) { return Body().Units(text); }

// A compressed body: C, U, the stream.
Bytes Compressed(const Bytes& stream, std::int32_t uncompressedSize)
{
    return Body().I32(static_cast<std::int32_t>(stream.size())).I32(uncompressedSize).Raw(stream);
}

Bytes WithoutLastByte(Bytes bytes)
{
    bytes.pop_back();
    return bytes;
}

Raised At(const char* text, const char* site) { return {text, site}; }

} // namespace

TEST(CompressedMsg, PayloadsTravelAndComeBackWhole)
{
    struct Case {
        const char* name;
        Bytes payload;
    };
    const Case cases[] = {
        // The stream of the empty text is longer than the text itself.
        {"two-byte empty text", Utf16(u"\0"s)},
        {"1 MB of random bytes", Random(1 << 20, 1)},
        {"one byte", {42}},
    };
    for (const auto& c : cases) {
        CCompressedMsg sent(kCompressedType);
        sent.SetUncompressed(c.payload);
        const Bytes body = Serialized(sent);
        ASSERT_GE(body.size(), 8u) << c.name;
        EXPECT_EQ(Body().I32(static_cast<std::int32_t>(body.size() - 8)).I32(static_cast<std::int32_t>(c.payload.size())).Get(),
                  Bytes(body.begin(), body.begin() + 8))
            << c.name;

        CCompressedMsg received(kCompressedType);
        Read(received, body);
        EXPECT_EQ(Bytes(received.GetUncompressed().begin(), received.GetUncompressed().end()), c.payload) << c.name;
        EXPECT_EQ(Serialized(received), body) << c.name;
    }
}

TEST(CompressedMsg, MalformedBodiesRaiseAndLeaveTheMessageEmpty)
{
    const Bytes hello = Utf16(u"hello\0"s);
    const Bytes stream = Deflate(hello);
    const auto u = static_cast<std::int32_t>(hello.size());
    const auto sizes = "CCompressedMsg::ReadCompressedSizes";
    struct Case {
        const char* name;
        std::int32_t type;
        Bytes body;
        Raised raised;
    };
    const Case cases[] = {
        {"C = 0", kCompressedType, Body().I32(0).I32(u), At("Compressed size out of range in protocol", sizes)},
        {"C = 2,097,145", kCompressedType, Body().I32(2097145).I32(u), At("Compressed size out of range in protocol", sizes)},
        {"U = 0", kCompressedType, Body().I32(10).I32(0), At("Uncompressed size is a negative value", sizes)},
        {"U over 64 MiB", kCompressedType, Body().I32(2000000).I32(64 * 1024 * 1024 + 1),
         At("Uncompressed size out of range in protocol", sizes)},
        {"U over 1032 x C", kCompressedType, Body().I32(10).I32(10321), At("Uncompressed size out of range in protocol", sizes)},
        {"U at 1032 x C passes the cap", kCompressedType, Body().I32(10).I32(10320),
         At("The message is smaller than expected.", "ReadBinary")},
        {"sizes cut short", kCompressedType, Body().I32(10).Fill(3), At("The message is smaller than expected.", "ReadBinary")},
        {"stream cut short", kCompressedType, WithoutLastByte(Compressed(stream, u)),
         At("The message is smaller than expected.", "ReadBinary")},
        {"stream shorter than U", kCompressedType, Compressed(stream, u + 2),
         At("The uncompressed data is not of the expected size.", "CCompressedMsg::Deserialize")},
        {"stream longer than U", kCompressedType, Compressed(stream, u - 2),
         At("Call to uncompress failed with -5.", "CCompressedMsg::Deserialize")},
        {"not a zlib stream", kCompressedType, Compressed(Bytes(16, 0x55), 32),
         At("Call to uncompress failed with -3.", "CCompressedMsg::Deserialize")},
        {"bytes after the stream", kCompressedType, Body().Raw(Compressed(stream, u)).U8(0),
         At("The message packet was larger than expected", "CCompressedMsg::Deserialize")},
        {"text with an embedded NUL", kTextType, Compressed(Deflate(Utf16(u"he\0lo\0"s)), 12),
         At("The uncompressed string is not of the expected length.", "CTextMsgBase::Deserialize")},
        {"text with an odd size", kTextType, Compressed(Deflate(Body().Raw(hello).U8(0)), u + 1),
         At("The uncompressed string is not of the expected length.", "CTextMsgBase::Deserialize")},
        {"empty text body", kTextType, {}, At("The uncompressed string is not of the expected length.", "CTextMsgBase::Deserialize")},
        {"empty compressed body", kCompressedType, {}, {}},
    };
    for (const auto& c : cases) {
        std::unique_ptr<CCompressedMsg> message = c.type == kTextType ? std::make_unique<CTextMsgBase>(c.type)
                                                                      : std::make_unique<CCompressedMsg>(c.type);
        EXPECT_EQ(SanityFailure([&] { Read(*message, c.body); }), c.raised) << c.name;
        EXPECT_TRUE(message->GetUncompressed().empty()) << c.name;
        EXPECT_EQ(message->GetSize(), 8) << c.name;
    }
}

TEST(CompressedMsg, TextsKeepTheirUnitsAndEndInOneNul)
{
    const std::u16string text = u"<Config a=\"\u00e9\U0001F600\"/>";
    CTextMsgBase sent(kTextType);
    sent.SetText(text);
    EXPECT_EQ(Bytes(sent.GetUncompressed().begin(), sent.GetUncompressed().end()), Utf16(text + u'\0'));

    CTextMsgBase received(kTextType);
    Read(received, Serialized(sent));
    EXPECT_EQ(received.GetText(), text);
    EXPECT_EQ(CTextMsgBase(kTextType).GetText(), u"");
}

TEST(CompressedMsg, SettingAPayloadRefusesWhatNoReceiverTakes)
{
    CCompressedMsg message(kCompressedType);
    EXPECT_EQ(SanityFailure([&] { message.SetUncompressed({}); }),
              At("Received an invalid size for the uncompressed data.", "CCompressedMsg::SetUncompressed"));
    // Random bytes do not shrink: their stream passes the largest compressed size.
    message.SetUncompressed(Random(16, 2));
    EXPECT_EQ(SanityFailure([&] { message.SetUncompressed(Random(2097144, 3)); }),
              At("Compressed size out of range in protocol", "CCompressedMsg::SetUncompressed"));
    EXPECT_TRUE(message.GetUncompressed().empty());
    EXPECT_EQ(message.GetSize(), 8);

    // An empty message has nothing to write.
    std::int32_t size = 8;
    Bytes out(8);
    EXPECT_EQ(SanityFailure([&] { message.Serialize(size, out.data()); }),
              At("Passed a NULL input buffer.", "CCompressedMsg::WriteCompressedWithSizes"));
}

TEST(CompressedMsg, SavesItsPayloadThroughTheAtomicWrite)
{
    testsupport::ScopedStateRoot root;
    CCompressedMsg message(kCompressedType);
    const Bytes payload = Random(3000, 4);
    message.SetUncompressed(payload);
    const std::string path = root.Join("LastCIMRequest.xml");
    message.SaveUncompressed(plat::Utf8ToUtf16(path));
    EXPECT_EQ(std::filesystem::file_size(path), payload.size());
    EXPECT_EQ((std::filesystem::status(path).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    std::filesystem::create_directory(root.Join("folder"));
    EXPECT_THROW(message.SaveUncompressed(plat::Utf8ToUtf16(root.Join("folder"))), COSException);
    EXPECT_TRUE(std::filesystem::is_directory(root.Join("folder")));
}

TEST(BinaryMsg, BodiesHoldTheirLengthAndNoMore)
{
    struct Case {
        const char* name;
        Bytes body;
        Raised raised;
        Bytes data;
    };
    const Raised larger = At("The message packet was larger than expected", "CBinaryMsg::Deserialize");
    const Case cases[] = {
        {"N = 0 in 4 bytes", Body().I32(0), {}, {}},
        {"N = 3", Body().I32(3).Text("abc"), {}, {'a', 'b', 'c'}},
        {"N = 5 in 4 bytes", Body().I32(5), larger, {}},
        {"N = 2 with a byte over", Body().I32(2).Text("abc"), larger, {}},
        {"2 bytes", Body().Fill(2), larger, {}},
        {"N = -1", Body().I32(-1).Fill(4), At("The message is smaller than expected.", "ReadBinary"), {}},
        {"empty", {}, {}, {}},
    };
    for (const auto& c : cases) {
        CBinaryMsg message;
        EXPECT_EQ(SanityFailure([&] { Read(message, c.body); }), c.raised) << c.name;
        if (c.raised != Raised{}) continue;
        std::int32_t capacity = 0;
        message.GetData(capacity, nullptr);
        ASSERT_EQ(capacity, static_cast<std::int32_t>(c.data.size())) << c.name;
        Bytes data(c.data.size());
        message.GetData(capacity, data.data());
        EXPECT_EQ(data, c.data) << c.name;
        EXPECT_EQ(Serialized(message), Body().I32(capacity).Raw(c.data).Get()) << c.name;
    }
}

TEST(BinaryMsg, GetDataWithAShortCapacityCopiesNothing)
{
    CBinaryMsg message;
    Read(message, Body().I32(4).Text("wxyz"));
    Bytes out(8, 0xCD);
    std::int32_t capacity = 3;
    message.GetData(capacity, out.data());
    EXPECT_EQ(capacity, 4);
    EXPECT_EQ(out, Bytes(8, 0xCD));
}
