#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/QuorlanException.h"
#include "common/Utf8CodecvtFacet.h"
#include "common/XMLIterator.h"
#include "common/XMLSerializeHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"

namespace {

using namespace XMLSerializeHelpers;

constexpr std::int64_t kTime = 1235920830; // 2009-03-01T15:20:30Z

TEST(CreateDateTimeString, OffsetsAndLimits)
{
    const struct {
        std::int32_t offset;
        const char16_t* text;
    } cases[] = {
        {0, u"2009-03-01T15:20:30Z"},
        {INT_MAX, u"2009-03-01T15:20:30Z"}, // unset: written as UTC
        {60, u"2009-03-01T16:20:30+01:00"},
        {-300, u"2009-03-01T10:20:30-05:00"},
        {-330, u"2009-03-01T09:50:30-05:30"},
        {1499, u"2009-03-02T16:19:30+24:59"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CreateDateTimeString(kTime, c.offset), c.text) << c.offset;
        if (c.offset == INT_MAX) continue;
        std::int64_t time = 0;
        std::int32_t offset = 0;
        CXMLIterator::ParseXMLDateTime(CreateDateTimeString(kTime, c.offset), time, offset);
        EXPECT_EQ(time, kTime);
        EXPECT_EQ(offset, c.offset);
    }

    testsupport::ScopedLogCapture log;
    EXPECT_THROW(CreateDateTimeString(kTime, 1500), CQuorlanException);
    EXPECT_TRUE(log->Contains("Offset of 25 is greater than 24 hours"));
    EXPECT_THROW(CreateDateTimeString(kTime, INT_MIN), CQuorlanException);
    EXPECT_THROW(CreateDateTimeString(-1, 0), CQuorlanException);
    EXPECT_TRUE(log->Contains("Call to _gmtime_s failed."));
}

TEST(EscapeXMLString, EntitiesReferencesAndForbiddenCharacters)
{
    const struct {
        std::u16string in;
        std::u16string out;
    } cases[] = {
        {u"a<b & \"c\" 'd'>", u"a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;"},
        {u"Kestrova\u00AE QX\u2122", u"Kestrova&#174; QX&#8482;"},
        {u"\u00E4\u20AC\U0001D11E\t\r\n", u"\u00E4\u20AC\U0001D11E\t\r\n"},
        {std::u16string(u"a\u0001b\0c", 5), u"a\uFFFDb\uFFFDc"},
        {u"x\xD800y\xDC00z\xFFFE", u"x\uFFFDy\uFFFDz\uFFFD"},
        {u"\xDBFF", u"\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeXMLString(c.in), c.out);
}

TEST(EscapeXMLString, EveryWrittenTextReadsBack)
{
    std::u16string all;
    for (char32_t c = 0; c < 0x10000; ++c) all.push_back(static_cast<char16_t>(c));
    all += u"\U0001D11E";
    std::basic_ostringstream<char16_t> doc;
    WriteElementWithAttribute(u"Application", u"Name", all, doc);
    doc << u"<Value>" << EscapeXMLString(all) << u"</Value></Application>";

    CXMLIterator it{std::u16string_view(doc.str())};
    ASSERT_TRUE(it.Next());
    const std::u16string attribute = it.GetAttribute(u"Name");
    ASSERT_TRUE(it.Next());
    const std::u16string text = it.StepAndGetString();
    // What XML allows comes back as written (attribute values normalise white space).
    EXPECT_EQ(text.size(), all.size());
    EXPECT_EQ(text.substr(0x20, 0xD800 - 0x20), all.substr(0x20, 0xD800 - 0x20));
    EXPECT_EQ(text.substr(text.size() - 2), u"\U0001D11E");
    EXPECT_EQ(attribute.size(), all.size());
}

TEST(WriteElementWithAttribute, EscapesTheValueAndEndsTheLine)
{
    std::basic_ostringstream<char16_t> out;
    WriteElementWithAttribute(u"Application", u"Name", u"A&B", out);
    EXPECT_EQ(out.str(), u"<Application Name=\"A&amp;B\">\n");
}

class Utf8FacetTest : public ::testing::Test {
protected:
    utf8_codecvt_facet m_facet{1}; // not owned by a locale
    std::mbstate_t m_state{};
};

TEST_F(Utf8FacetTest, SequenceSplitAcrossBuffersReadsAsWhole)
{
    const std::string bytes = "a\xE2\x82\xAC" "b"; // "a€b"
    char16_t out[8];
    const char* fromNext = nullptr;
    char16_t* toNext = nullptr;
    // The first buffer ends inside the three-byte sequence: it waits for the rest.
    auto result = m_facet.in(m_state, bytes.data(), bytes.data() + 3, fromNext, out, out + 8, toNext);
    EXPECT_EQ(result, std::codecvt_base::partial);
    EXPECT_EQ(fromNext, bytes.data() + 1);
    EXPECT_EQ(std::u16string(out, toNext), u"a");
    result = m_facet.in(m_state, fromNext, bytes.data() + bytes.size(), fromNext, out, out + 8, toNext);
    EXPECT_EQ(result, std::codecvt_base::ok);
    EXPECT_EQ(std::u16string(out, toNext), u"\u20ACb");

    // No room for a surrogate pair: it waits too.
    const std::string clef = "\xF0\x9D\x84\x9E";
    result = m_facet.in(m_state, clef.data(), clef.data() + 4, fromNext, out, out + 1, toNext);
    EXPECT_EQ(result, std::codecvt_base::partial);
    EXPECT_EQ(toNext, out);
    EXPECT_EQ(m_facet.length(m_state, bytes.data(), bytes.data() + bytes.size(), 2), 4);
    EXPECT_EQ(m_facet.length(m_state, bytes.data(), bytes.data() + 3, 5), 1);
    EXPECT_EQ(m_facet.max_length(), 4);
}

TEST_F(Utf8FacetTest, OutsideTheBasicPlaneAndInvalidInput)
{
    const std::u16string text = u"\U0001D11E";
    char bytes[8];
    const char16_t* fromNext = nullptr;
    char* toNext = nullptr;
    EXPECT_EQ(m_facet.out(m_state, text.data(), text.data() + 2, fromNext, bytes, bytes + 8, toNext),
              std::codecvt_base::ok);
    EXPECT_EQ(std::string(bytes, toNext), "\xF0\x9D\x84\x9E");
    // Half a pair at the end of the buffer waits for its second half.
    EXPECT_EQ(m_facet.out(m_state, text.data(), text.data() + 1, fromNext, bytes, bytes + 8, toNext),
              std::codecvt_base::partial);
    EXPECT_EQ(toNext, bytes);
    // A lone surrogate is replaced, and the character after it kept.
    const std::u16string lone = u"\xDC00x\xD800y";
    EXPECT_EQ(m_facet.out(m_state, lone.data(), lone.data() + lone.size(), fromNext, bytes, bytes + 8, toNext),
              std::codecvt_base::ok);
    EXPECT_EQ(std::string(bytes, toNext), "\xEF\xBF\xBDx\xEF\xBF\xBDy");

    const struct {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"\xC3\x41", u"\uFFFDA"},         // broken two-byte sequence: the A survives
        {"\xE2\x82\x41\xE2\x82\xAC", u"\uFFFDA\u20AC"},
        {"\x80\xFF", u"\uFFFD\uFFFD"},
        {"\xC0\xAF", u"\uFFFD"},          // overlong
        {"\xED\xA0\x80", u"\uFFFD"},      // an encoded surrogate
    };
    for (const auto& c : cases) {
        char16_t out[16];
        const char* inNext = nullptr;
        char16_t* outNext = nullptr;
        EXPECT_EQ(m_facet.in(m_state, c.in.data(), c.in.data() + c.in.size(), inNext, out, out + 16, outNext),
                  std::codecvt_base::ok);
        EXPECT_EQ(std::u16string(out, outNext), c.out);
    }
}

TEST(Utf8File, RoundTripThroughSmallBuffersAndTheIterator)
{
    testsupport::ScopedStateRoot root;
    const std::string path = root.Join("config.xml");
    std::u16string value;
    for (int i = 0; i < 200; ++i) value += u"\u20AC\U0001D11E\u00E4a";
    {
        std::basic_ofstream<char16_t> out;
        out.imbue(MakeUTF8Locale());
        out.open(path);
        out << u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        WriteElementWithAttribute(u"Config", u"Name", value, out);
        out << u"<Value>" << EscapeXMLString(value) << u"</Value>\n</Config>\n";
        ASSERT_TRUE(out.good());
    }
    // The file is plain UTF-8: the clef is one four-byte sequence.
    std::ifstream raw(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes.find("\xF0\x9D\x84\x9E"), std::string::npos);
    EXPECT_EQ(bytes.find("\xED"), std::string::npos);

    // A tiny odd-sized buffer puts buffer boundaries inside many sequences.
    std::basic_ifstream<char16_t> in;
    char16_t buffer[7];
    in.rdbuf()->pubsetbuf(buffer, 7);
    in.imbue(MakeUTF8Locale());
    in.open(path);
    ASSERT_TRUE(in.is_open());
    CXMLIterator it(&in);
    ASSERT_TRUE(it.Next());
    EXPECT_EQ(it.GetAttribute(u"Name"), value);
    ASSERT_TRUE(it.Next());
    EXPECT_EQ(it.StepAndGetString(), value);
    EXPECT_EQ(it.GetElementName(), u"Config");
    EXPECT_FALSE(it.Next());
}

} // namespace
