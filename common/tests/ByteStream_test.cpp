#include <gtest/gtest.h>

#include <vector>

#include "common/ByteStream.h"
#include "common/QuorlanException.h"
#include "common/testsupport/CaptureAppender.h"

TEST(ByteStream, WritesLittleEndianAndReadsBack)
{
    CByteWriter w;
    w.WriteUInt8(0xAB);
    w.WriteUInt16(0x1234);
    w.WriteInt32(-2);
    w.WriteUInt64(0x0102030405060708ull);
    w.WriteFixedUtf16(u"hi", 4);
    const std::vector<std::uint8_t> expected = {0xAB, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0x08, 0x07, 0x06, 0x05,
                                                0x04, 0x03, 0x02, 0x01, 'h',  0,    'i',  0,    0,    0,    0, 0};
    EXPECT_EQ(w.Data(), expected);

    CByteReader r(w.Data());
    EXPECT_EQ(r.ReadUInt8(), 0xAB);
    EXPECT_EQ(r.ReadUInt16(), 0x1234);
    EXPECT_EQ(r.ReadInt32(), -2);
    EXPECT_EQ(r.ReadUInt64(), 0x0102030405060708ull);
    EXPECT_EQ(r.ReadFixedUtf16(4), u"hi");
    EXPECT_EQ(r.Remaining(), 0u);
}

TEST(ByteStream, FixedTextKeepsItsNulAndNeverSplitsAPair)
{
    CByteWriter w;
    w.WriteFixedUtf16(u"abcdef", 4); // cut to 3 units and a NUL
    w.WriteFixedUtf16(u"ab\U0001F600", 4); // the pair would need units 2 and 3: only "ab" fits
    CByteReader r(w.Data());
    EXPECT_EQ(r.ReadFixedUtf16(4), u"abc");
    EXPECT_EQ(r.ReadFixedUtf16(4), u"ab");

    // A field without NUL is read whole.
    CByteWriter full;
    for (char16_t c : std::u16string(u"wxyz")) full.WriteUInt16(c);
    CByteReader fr(full.Data());
    EXPECT_EQ(fr.ReadFixedUtf16(4), u"wxyz");

    // A terminated field read from a peer that filled every unit: the last one
    // is the terminator's, and a pair is not cut in half.
    CByteWriter unterminated;
    for (char16_t c : std::u16string(u"wxyz") + u"ab\U0001F600") unterminated.WriteUInt16(c);
    CByteReader ur(unterminated.Data());
    EXPECT_EQ(ur.ReadTerminatedUtf16(4), u"wxy");
    EXPECT_EQ(ur.ReadTerminatedUtf16(4), u"ab");
    EXPECT_EQ(ur.Remaining(), 0u);
}

TEST(ByteStream, ShortDataRaisesBeforeReading)
{
    testsupport::ScopedLogCapture capture;
    const std::vector<std::uint8_t> three = {1, 2, 3};
    CByteReader r(three);
    EXPECT_THROW(r.ReadUInt32(), CQuorlanException);
    EXPECT_EQ(r.Position(), 0u);
    EXPECT_NE(capture->Messages().back().find("4 bytes needed at offset 0, 3 left"), std::string::npos);
    EXPECT_THROW(r.ReadFixedUtf16(~std::size_t{0}), CQuorlanException); // a huge count allocates nothing
    EXPECT_THROW(r.Seek(4), CQuorlanException);
    r.Seek(3);
    EXPECT_THROW(r.Skip(1), CQuorlanException);
    EXPECT_THROW(r.ReadUInt8(), CQuorlanException);
}
