#pragma once
// A pull iterator over Expat: the caller walks a document one begin or end element
// at a time and reads leaf values with the StepAndGet... calls.
//
//   CXMLIterator it(text);
//   while (it.Next()) {
//       if (it.GetEventKind() == CXMLIterator::EndElement && it.GetElementName() == u"Config") break;
//       if (it.GetEventKind() != CXMLIterator::BeginElement) continue;
//       if (it.GetElementName() == u"Name") name = it.StepAndGetString(); // already moved on
//       else if (...) ...
//       else it.StepToNextSibling();                                       // already moved on
//   }
//
// Input is fed to Expat a line at a time and ended with Expat's final call, so a
// truncated document raises instead of reading as a shorter one. Wide (UTF-16)
// input is handed over as "UTF-16LE", whatever encoding its declaration names.
// Every failure is raised through ThrowSanityFailureA (logged, then a
// CQuorlanException); the iterator is not usable after one.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>

struct XML_ParserStruct;

class CXMLIterator {
public:
    enum EventKind : std::int32_t { NotStarted = 0, BeginElement = 1, EndElement = 2, EndOfInput = 3 };

    struct Event {
        EventKind kind = NotStarted;
        std::u16string text; // an end element's character data
        std::u16string name;
        std::map<std::u16string, std::u16string> attributes; // a begin element's
    };

    // A byte buffer: UTF-16 when a UTF-16 '<' lies in its first 300 units, else
    // 8-bit text (encoding from its declaration, UTF-8 by default) when a '<' lies
    // in its first 300 bytes; otherwise raises "Cannot locate first element in
    // input buffer.".
    CXMLIterator(const void* buffer, std::size_t length);
    explicit CXMLIterator(std::u16string_view text);
    // The caller's stream, which must outlive the iterator.
    explicit CXMLIterator(std::basic_istream<char16_t>* stream);
    ~CXMLIterator();
    CXMLIterator(const CXMLIterator&) = delete;
    CXMLIterator& operator=(const CXMLIterator&) = delete;

    // Moves to the next begin or end element; false at the end of input (and on
    // every later call).
    bool Next();
    EventKind GetEventKind() const noexcept { return m_current.kind; }
    const std::u16string& GetElementName() const noexcept { return m_current.name; }
    const std::u16string& GetText() const noexcept { return m_current.text; }
    // "" when the current event has no such attribute.
    std::u16string GetAttribute(std::u16string_view name) const;

    // At a begin element without children: its text; leaves the iterator on the
    // event after its end element.
    std::u16string StepAndGetString();
    std::int64_t StepAndGetInt64();
    // time: seconds since 1970 UTC; offset: minutes (local = UTC + offset).
    void StepAndGetDateTime(std::int64_t& time, std::int32_t& offset);
    // At a begin element: skips it with everything inside it (nested elements of
    // the same name included) and leaves the iterator on the event after its end.
    void StepToNextSibling();

    // "YYYY-MM-DDThh:mm:ssZ" or "YYYY-MM-DDThh:mm:ss+hh:mm" found anywhere in the
    // text; raises "The date time is not in the expected format." otherwise.
    static void ParseXMLDateTime(std::u16string_view text, std::int64_t& time, std::int32_t& offset);

private:
    void SanityTestInStream() const;
    void PassLineToExpat(const std::string& bytes, bool isFinal);
    bool ReadLine(std::string& bytes);
    void CreateParser();

    static void OnStartElement(void* userData, const char* name, const char** attributes);
    static void OnEndElement(void* userData, const char* name);
    static void OnCharacterData(void* userData, const char* text, int length);

    std::deque<Event> m_pending;
    std::unique_ptr<std::basic_istream<char16_t>> m_ownedWide;
    std::unique_ptr<std::istream> m_ownedNarrow;
    std::basic_istream<char16_t>* m_wideInput = nullptr;
    std::istream* m_narrowInput = nullptr;
    std::int32_t m_linesRead = 0;
    XML_ParserStruct* m_parser = nullptr;
    bool m_finished = false; // the final piece was handed to Expat
    Event m_current;
    std::u16string m_characterData;
    std::exception_ptr m_callbackFailure;
};
