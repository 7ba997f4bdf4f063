#include "common/XMLIterator.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <sstream>
#include <utility>

#include "common/ErrorReporting.h"
#include "platform/base/Text.h"

namespace {

constexpr std::size_t kProbeUnits = 300;

std::u16string FromExpat(const char* text, std::size_t length) { return plat::Utf8ToUtf16(std::string_view(text, length)); }
std::u16string FromExpat(const char* text) { return plat::Utf8ToUtf16(text ? text : ""); }

} // namespace

CXMLIterator::CXMLIterator(const void* buffer, std::size_t length)
{
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    if (bytes == nullptr) length = 0;
    bool wide = false;
    for (std::size_t i = 0; i + 1 < length && i < 2 * kProbeUnits; i += 2) {
        if (bytes[i] == 0x3C && bytes[i + 1] == 0x00) {
            wide = true;
            break;
        }
    }
    if (wide) {
        std::u16string text(length / 2, u'\0');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        m_ownedWide = std::make_unique<std::basic_istringstream<char16_t>>(std::move(text));
        m_wideInput = m_ownedWide.get();
    } else {
        bool found = false;
        for (std::size_t i = 0; i < length && i < kProbeUnits && !found; ++i) found = bytes[i] == '<';
        if (!found) ThrowSanityFailureA(QX_HERE, "Cannot locate first element in input buffer.");
        m_ownedNarrow = std::make_unique<std::istringstream>(std::string(reinterpret_cast<const char*>(bytes), length));
        m_narrowInput = m_ownedNarrow.get();
    }
    SanityTestInStream();
}

CXMLIterator::CXMLIterator(std::u16string_view text)
    : m_ownedWide(std::make_unique<std::basic_istringstream<char16_t>>(std::u16string(text)))
{
    m_wideInput = m_ownedWide.get();
    SanityTestInStream();
}

CXMLIterator::CXMLIterator(std::basic_istream<char16_t>* stream) : m_wideInput(stream) { SanityTestInStream(); }

CXMLIterator::~CXMLIterator()
{
    if (m_parser) XML_ParserFree(m_parser);
}

void CXMLIterator::SanityTestInStream() const
{
    if (m_wideInput == nullptr && m_narrowInput == nullptr) ThrowSanityFailureA(QX_HERE, "Passed in a NULL input stream.");
    const bool failed = m_wideInput ? m_wideInput->fail() : m_narrowInput->fail();
    if (failed) ThrowSanityFailureA(QX_HERE, "Unexpected failure of the input stream.");
}

void CXMLIterator::CreateParser()
{
    // Our Expat is the UTF-8 build: a wide document goes over as its UTF-16LE bytes.
    m_parser = XML_ParserCreate(m_wideInput ? "UTF-16LE" : nullptr);
    if (m_parser == nullptr) ThrowSanityFailureA(QX_HERE, "Failed to create Expat parser object");
    XML_SetUserData(m_parser, this);
    XML_SetElementHandler(m_parser, &CXMLIterator::OnStartElement, &CXMLIterator::OnEndElement);
    XML_SetCharacterDataHandler(m_parser, &CXMLIterator::OnCharacterData);
}

bool CXMLIterator::ReadLine(std::string& bytes)
{
    bytes.clear();
    if (m_wideInput) {
        std::u16string line;
        std::getline(*m_wideInput, line, u'\n');
        if (m_wideInput->bad()) ThrowSanityFailureA(QX_HERE, "The was a failure on the XML stream reader.");
        const bool hadBreak = !m_wideInput->eof();
        if (m_wideInput->fail() && hadBreak) ThrowSanityFailureA(QX_HERE, "The was a failure on the XML stream reader.");
        if (hadBreak) line.push_back(u'\n');
        bytes.reserve(line.size() * 2);
        for (char16_t c : line) {
            bytes.push_back(static_cast<char>(c & 0xFF));
            bytes.push_back(static_cast<char>(c >> 8));
        }
    } else {
        std::getline(*m_narrowInput, bytes, '\n');
        if (m_narrowInput->bad()) ThrowSanityFailureA(QX_HERE, "The was a failure on the XML stream reader.");
        const bool hadBreak = !m_narrowInput->eof();
        if (m_narrowInput->fail() && hadBreak) ThrowSanityFailureA(QX_HERE, "The was a failure on the XML stream reader.");
        if (hadBreak) bytes.push_back('\n');
    }
    return !bytes.empty();
}

void CXMLIterator::PassLineToExpat(const std::string& bytes, bool isFinal)
{
    // Expat takes an int length: a giant line goes over in even-sized pieces.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    std::size_t done = 0;
    XML_Status status = XML_STATUS_OK;
    do {
        const std::size_t size = std::min(kPiece, bytes.size() - done);
        const bool last = done + size == bytes.size();
        status = XML_Parse(m_parser, bytes.data() + done, static_cast<int>(size), (isFinal && last) ? XML_TRUE : XML_FALSE);
        done += size;
        if (m_callbackFailure) std::rethrow_exception(std::exchange(m_callbackFailure, nullptr));
    } while (status == XML_STATUS_OK && done < bytes.size());
    if (status != XML_STATUS_OK) {
        const std::string message = "Expat parsing error at line " + std::to_string(m_linesRead) + "; " +
                                    XML_ErrorString(XML_GetErrorCode(m_parser));
        ThrowSanityFailureA(QX_HERE, message.c_str());
    }
}

bool CXMLIterator::Next()
{
    if (m_current.kind == EndOfInput) return false;
    if (m_parser == nullptr) CreateParser();
    SanityTestInStream();

    std::string bytes;
    while (m_pending.empty() && !m_finished) {
        if (ReadLine(bytes)) {
            ++m_linesRead;
            PassLineToExpat(bytes, false);
        } else {
            // The end of the input: Expat's final call reports a document cut short.
            m_finished = true;
            PassLineToExpat(std::string(), true);
        }
    }
    if (m_pending.empty()) {
        m_current = Event{};
        m_current.kind = EndOfInput;
        return false;
    }
    m_current = std::move(m_pending.front());
    m_pending.pop_front();
    return true;
}

std::u16string CXMLIterator::GetAttribute(std::u16string_view name) const
{
    auto it = m_current.attributes.find(std::u16string(name));
    return it == m_current.attributes.end() ? std::u16string() : it->second;
}

void CXMLIterator::OnStartElement(void* userData, const char* name, const char** attributes)
{
    auto* self = static_cast<CXMLIterator*>(userData);
    if (self == nullptr) return; // cannot happen: the parser always carries the iterator
    try {
        self->m_characterData.clear();
        Event event;
        event.kind = BeginElement;
        event.name = FromExpat(name);
        for (const char** a = attributes; a && a[0]; a += 2) event.attributes[FromExpat(a[0])] = FromExpat(a[1]);
        self->m_pending.push_back(std::move(event));
    } catch (...) {
        // Nothing may unwind through Expat: stop it and raise after XML_Parse.
        self->m_callbackFailure = std::current_exception();
        XML_StopParser(self->m_parser, XML_FALSE);
    }
}

void CXMLIterator::OnEndElement(void* userData, const char* name)
{
    auto* self = static_cast<CXMLIterator*>(userData);
    if (self == nullptr) return;
    try {
        Event event;
        event.kind = EndElement;
        event.name = FromExpat(name);
        event.text = std::move(self->m_characterData);
        self->m_characterData.clear();
        self->m_pending.push_back(std::move(event));
    } catch (...) {
        self->m_callbackFailure = std::current_exception();
        XML_StopParser(self->m_parser, XML_FALSE);
    }
}

void CXMLIterator::OnCharacterData(void* userData, const char* text, int length)
{
    auto* self = static_cast<CXMLIterator*>(userData);
    if (self == nullptr || length <= 0) return;
    try {
        self->m_characterData += FromExpat(text, static_cast<std::size_t>(length));
    } catch (...) {
        self->m_callbackFailure = std::current_exception();
        XML_StopParser(self->m_parser, XML_FALSE);
    }
}

std::u16string CXMLIterator::StepAndGetString()
{
    if (m_current.kind != BeginElement)
        ThrowSanityFailureA(QX_HERE, "The iterator is not positioned at a begin element event.");
    const std::u16string name = m_current.name;
    if (!Next()) ThrowSanityFailureA(QX_HERE, "Unexpected end of file (1).");
    if (m_current.kind != EndElement) ThrowSanityFailureA(QX_HERE, "Unexpected event type.");
    if (m_current.name != name) ThrowSanityFailureA(QX_HERE, "Start and end element names don't match.");
    std::u16string text = m_current.text;
    if (!Next()) ThrowSanityFailureA(QX_HERE, "Unexpected end of file (3).");
    return text;
}

std::int64_t CXMLIterator::StepAndGetInt64()
{
    // As the run-time's wide 64-bit decimal conversion: leading blanks, a sign,
    // digits up to the first other character, 0 without digits, saturated.
    const std::u16string text = StepAndGetString();
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    std::uint64_t value = 0;
    const std::uint64_t limit = negative ? static_cast<std::uint64_t>(INT64_MAX) + 1 : INT64_MAX;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - u'0');
        if (value > (limit - digit) / 10) {
            value = limit;
            break;
        }
        value = value * 10 + digit;
    }
    if (negative) return value == limit ? INT64_MIN : -static_cast<std::int64_t>(value);
    return static_cast<std::int64_t>(value);
}

void CXMLIterator::StepAndGetDateTime(std::int64_t& time, std::int32_t& offset)
{
    ParseXMLDateTime(StepAndGetString(), time, offset);
}

void CXMLIterator::StepToNextSibling()
{
    if (m_current.kind != BeginElement)
        ThrowSanityFailureA(QX_HERE, "The iterator is not positioned at a begin element event.");
    // Depth, not the name, finds the matching end: an element nested in one of the
    // same name must not end the skip.
    std::size_t depth = 1;
    while (depth > 0) {
        if (!Next()) ThrowSanityFailureA(QX_HERE, "The end element tag was not found.");
        if (m_current.kind == BeginElement)
            ++depth;
        else if (m_current.kind == EndElement)
            --depth;
    }
    Next();
}

namespace {

// Matches a pattern at the start of text: 'd' a digit, anything else itself.
bool MatchAt(std::u16string_view text, std::string_view pattern)
{
    if (text.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == 'd') {
            if (text[i] < u'0' || text[i] > u'9') return false;
        } else if (pattern[i] == 's') {
            if (text[i] != u'+' && text[i] != u'-') return false;
        } else if (text[i] != static_cast<char16_t>(pattern[i])) {
            return false;
        }
    }
    return true;
}

int Number(std::u16string_view digits)
{
    int value = 0;
    for (char16_t c : digits) value = value * 10 + (c - u'0');
    return value;
}

} // namespace

void CXMLIterator::ParseXMLDateTime(std::u16string_view text, std::int64_t& time, std::int32_t& offset)
{
    static constexpr std::string_view kUtc = "dddd-dd-ddTdd:dd:ddZ";
    static constexpr std::string_view kOffset = "dddd-dd-ddTdd:dd:ddsdd:dd";
    std::size_t at = std::u16string_view::npos;
    bool utc = false;
    for (std::size_t i = 0; i < text.size() && at == std::u16string_view::npos; ++i)
        if (MatchAt(text.substr(i), kUtc)) at = i, utc = true;
    for (std::size_t i = 0; i < text.size() && at == std::u16string_view::npos; ++i)
        if (MatchAt(text.substr(i), kOffset)) at = i;
    if (at == std::u16string_view::npos) ThrowSanityFailureA(QX_HERE, "The date time is not in the expected format.");

    const std::u16string_view s = text.substr(at);
    std::tm tm{};
    tm.tm_year = Number(s.substr(0, 4)) - 1900;
    tm.tm_mon = Number(s.substr(5, 2)) - 1;
    tm.tm_mday = Number(s.substr(8, 2));
    tm.tm_hour = Number(s.substr(11, 2));
    tm.tm_min = Number(s.substr(14, 2));
    tm.tm_sec = Number(s.substr(17, 2));
    offset = 0;
    if (!utc) {
        offset = Number(s.substr(20, 2)) * 60 + Number(s.substr(23, 2));
        if (s[19] == u'-') offset = -offset;
    }
    time = static_cast<std::int64_t>(::timegm(&tm)) - static_cast<std::int64_t>(offset) * 60;
}
