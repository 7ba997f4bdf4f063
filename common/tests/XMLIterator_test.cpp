#include <gtest/gtest.h>

#include <climits>
#include <sstream>

#include "common/QuorlanException.h"
#include "common/XMLIterator.h"
#include "common/testsupport/CaptureAppender.h"
#include "platform/base/Text.h"

namespace {

// The whole event sequence in a compact form: "<a x=1>" for a begin element with
// its attributes, "</a|text>" for an end element with its text.
std::u16string Walk(CXMLIterator& it)
{
    std::u16string out;
    while (it.Next()) {
        if (it.GetEventKind() == CXMLIterator::BeginElement) {
            out += u"<" + it.GetElementName();
            for (const char16_t* attr : {u"x", u"t"})
                if (!it.GetAttribute(attr).empty()) out += u" " + std::u16string(attr) + u"=" + it.GetAttribute(attr);
            out += u">";
        } else {
            out += u"</" + it.GetElementName() + u"|" + it.GetText() + u">";
        }
    }
    EXPECT_EQ(it.GetEventKind(), CXMLIterator::EndOfInput);
    EXPECT_FALSE(it.Next());
    return out;
}

std::string Utf16LeBytes(std::u16string_view text)
{
    std::string bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
}

// Runs f, expecting the sanity failure whose message the log shows.
template <class F>
void ExpectFailure(F f, const std::string& message)
{
    testsupport::ScopedLogCapture log;
    EXPECT_THROW(f(), CQuorlanException) << message;
    EXPECT_TRUE(log->Contains(message)) << "no log line with: " << message;
}

TEST(XMLIterator, EventSequencesOfWideNarrowAndByteInput)
{
    const struct {
        const char16_t* document;
        const char16_t* events;
    } cases[] = {
        {u"<a><b>1</b><c x='2'/></a>", u"<a><b></b|1><c x=2></c|></a|>"},
        // Wide text goes to Expat as UTF-16LE whatever its declaration says.
        {u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a t='\u00E4'>Gr\u00FC\u00DFe \U0001D11E</a>",
         u"<a t=\u00E4></a|Gr\u00FC\u00DFe \U0001D11E>"},
        // Text over several lines keeps its breaks (CR LF as LF); mixed content
        // keeps the text after the last child.
        {u"<a>\r\n one\n two\n</a>", u"<a></a|\n one\n two\n>"},
        {u"<a>x<b/>y</a>", u"<a><b></b|></a|y>"},
        {u"<a>&lt;&amp;&#174;<![CDATA[<&]]></a>", u"<a></a|<&\u00AE<&>"},
    };
    for (const auto& c : cases) {
        CXMLIterator wide{std::u16string_view(c.document)};
        EXPECT_EQ(Walk(wide), c.events) << plat::Utf16ToUtf8(c.document);

        const std::string utf16 = Utf16LeBytes(c.document);
        CXMLIterator fromUtf16(utf16.data(), utf16.size());
        EXPECT_EQ(Walk(fromUtf16), c.events);

        const std::string utf8 = plat::Utf16ToUtf8(c.document);
        CXMLIterator fromUtf8(utf8.data(), utf8.size());
        EXPECT_EQ(Walk(fromUtf8), c.events);

        std::basic_istringstream<char16_t> stream{std::u16string(c.document)};
        CXMLIterator fromStream(&stream);
        EXPECT_EQ(Walk(fromStream), c.events);
    }

    // A UTF-16 buffer with its byte-order mark, and an 8-bit one in Latin-1.
    const std::string bom = "\xFF\xFE" + Utf16LeBytes(u"<a>\u20AC</a>");
    CXMLIterator withBom(bom.data(), bom.size());
    EXPECT_EQ(Walk(withBom), u"<a></a|\u20AC>");
    const std::string latin1 = "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE4</a>";
    CXMLIterator fromLatin1(latin1.data(), latin1.size());
    EXPECT_EQ(Walk(fromLatin1), u"<a></a|\u00E4>");
}

TEST(XMLIterator, TruncatedAndMalformedDocumentsRaise)
{
    // The begin element arrives, then the end of input is an error, not a shorter document.
    {
        CXMLIterator it{std::u16string_view(u"<a>")};
        ASSERT_TRUE(it.Next());
        EXPECT_EQ(it.GetElementName(), u"a");
        ExpectFailure([&] { it.Next(); }, "Expat parsing error at line 1; no element found");
    }
    {
        CXMLIterator it{std::u16string_view(u"<a>\n<b>1</b>\n<c>")};
        ExpectFailure([&] { Walk(it); }, "Expat parsing error at line 3;");
    }
    {
        const std::string bytes = "<a>\n</b>";
        CXMLIterator it(bytes.data(), bytes.size());
        ExpectFailure([&] { Walk(it); }, "Expat parsing error at line 2; mismatched tag");
    }
    {
        CXMLIterator it{std::u16string_view(u"<a></a><b/>")};
        ExpectFailure([&] { Walk(it); }, "junk after document element");
    }
}

TEST(XMLIterator, InputChecks)
{
    const std::string late8 = std::string(300, ' ') + "<a/>";
    ExpectFailure([&] { CXMLIterator it(late8.data(), late8.size()); }, "Cannot locate first element in input buffer.");
    const std::string early8 = std::string(299, ' ') + "<a/>";
    EXPECT_NO_THROW(CXMLIterator(early8.data(), early8.size()));
    // A UTF-16 '<' beyond the first 300 units: the bytes hold no 8-bit '<' early either.
    const std::string late16 = Utf16LeBytes(std::u16string(300, u' ') + u"<a/>");
    ExpectFailure([&] { CXMLIterator it(late16.data(), late16.size()); }, "Cannot locate first element in input buffer.");
    const std::string early16 = Utf16LeBytes(std::u16string(299, u' ') + u"<a/>");
    CXMLIterator it16(early16.data(), early16.size());
    EXPECT_EQ(Walk(it16), u"<a></a|>");

    ExpectFailure([] { CXMLIterator it(nullptr); }, "Passed in a NULL input stream.");
    std::basic_istringstream<char16_t> failed;
    failed.setstate(std::ios::failbit);
    ExpectFailure([&] { CXMLIterator it(&failed); }, "Unexpected failure of the input stream.");
}

TEST(XMLIterator, StepAndGetReadsLeavesAndChecksShape)
{
    CXMLIterator it{std::u16string_view(
        u"<r><s>text</s><n> -42x</n><big>99999999999999999999</big><min>-9223372036854775808</min>"
        u"<t>2009-03-01T10:20:30-05:00</t><e/><after/></r>")};
    ASSERT_TRUE(it.Next());
    ASSERT_TRUE(it.Next());
    EXPECT_EQ(it.StepAndGetString(), u"text");
    EXPECT_EQ(it.GetElementName(), u"n");
    EXPECT_EQ(it.StepAndGetInt64(), -42);
    EXPECT_EQ(it.StepAndGetInt64(), INT64_MAX);
    EXPECT_EQ(it.StepAndGetInt64(), INT64_MIN);
    std::int64_t time = 0;
    std::int32_t offset = 0;
    it.StepAndGetDateTime(time, offset);
    EXPECT_EQ(time, 1235902830 + 5 * 3600);
    EXPECT_EQ(offset, -300);
    EXPECT_EQ(it.StepAndGetString(), u"");
    EXPECT_EQ(it.GetElementName(), u"after");

    CXMLIterator nested{std::u16string_view(u"<r><b><c/></b></r>")};
    nested.Next();
    nested.Next();
    ExpectFailure([&] { nested.StepAndGetString(); }, "Unexpected event type.");

    CXMLIterator root{std::u16string_view(u"<b>1</b>")};
    root.Next();
    ExpectFailure([&] { root.StepAndGetString(); }, "Unexpected end of file (3).");
    ExpectFailure([&] { root.StepAndGetString(); }, "The iterator is not positioned at a begin element event.");
}

TEST(XMLIterator, StepToNextSiblingSkipsNestedElementsOfTheSameName)
{
    CXMLIterator it{std::u16string_view(u"<r><x a='1'><x><x/></x><y>t</y></x><z/></r>")};
    it.Next();
    it.Next();
    ASSERT_EQ(it.GetElementName(), u"x");
    it.StepToNextSibling();
    EXPECT_EQ(it.GetEventKind(), CXMLIterator::BeginElement);
    EXPECT_EQ(it.GetElementName(), u"z");

    // Skipping the root ends the document without an error.
    CXMLIterator root{std::u16string_view(u"<r><r/></r>")};
    root.Next();
    root.StepToNextSibling();
    EXPECT_EQ(root.GetEventKind(), CXMLIterator::EndOfInput);

    CXMLIterator end{std::u16string_view(u"<r/>")};
    end.Next();
    end.Next();
    ExpectFailure([&] { end.StepToNextSibling(); }, "The iterator is not positioned at a begin element event.");
}

TEST(XMLIterator, ParseXMLDateTime)
{
    const struct {
        const char16_t* text;
        std::int64_t time;
        std::int32_t offset;
    } cases[] = {
        {u"2009-03-01T10:20:30Z", 1235902830, 0},
        {u"2009-03-01T10:20:30-05:00", 1235902830 + 5 * 3600, -300},
        {u"2009-03-01T10:20:30+05:30", 1235902830 - 330 * 60, 330},
        {u"at 2009-03-01T10:20:30Z, local", 1235902830, 0},
        {u"1970-01-01T00:00:00Z", 0, 0},
    };
    for (const auto& c : cases) {
        std::int64_t time = -1;
        std::int32_t offset = -1;
        CXMLIterator::ParseXMLDateTime(c.text, time, offset);
        EXPECT_EQ(time, c.time) << plat::Utf16ToUtf8(c.text);
        EXPECT_EQ(offset, c.offset) << plat::Utf16ToUtf8(c.text);
    }
    for (const char16_t* bad : {u"2009-03-01T10:20:30.5Z", u"2009-03-01 10:20:30Z", u"2009-03-01T10:20:30", u""}) {
        std::int64_t time;
        std::int32_t offset;
        ExpectFailure([&] { CXMLIterator::ParseXMLDateTime(bad, time, offset); },
                      "The date time is not in the expected format.");
    }
}

} // namespace
