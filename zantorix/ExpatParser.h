#pragma once
// A state-stack parser over Expat (the UTF-8 build; texts reach the derived
// parser as UTF-16). The derived parser owns state ids 0 to N-1; on each start
// tag it pushes one of them (PushState) or lets the element be ignored with all
// it holds. A state counts its children by id, so an element that may appear
// once is taken at its first occurrence and later ones are ignored.
//
// Expat is C: an exception from a handler stops the parser and is raised again
// once Expat has returned.
#include <expat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ErrorReporting.h"
#include "common/SourceLocation.h"
#include "platform/base/Text.h"

template <int N>
class CExpatParser {
public:
    static constexpr int kDocumentState = N;
    static constexpr int kTextState = N + 1;
    static constexpr int kIgnoredState = N + 2;
    // Bytes handed to Expat at a time.
    static constexpr std::size_t kBlockBytes = 1024;

    struct SyntaxError {
        std::uint64_t line;
        std::u16string message;
    };

    CExpatParser() = default;
    CExpatParser(const CExpatParser&) = delete;
    CExpatParser& operator=(const CExpatParser&) = delete;
    virtual ~CExpatParser() = default;

    // Parses a whole document. What the handlers did before a syntax error
    // stays done; the error is returned. A handler's exception passes through.
    std::optional<SyntaxError> Parse(std::string_view bytes)
    {
        m_stack.assign(1, State{kDocumentState, {}});
        m_text.clear();
        m_failure = nullptr;
        XML_Parser parser = XML_ParserCreate(nullptr);
        m_parser = parser;
        if (parser == nullptr) ThrowSanityFailureA(QX_HERE, "Failed to create Expat parser object");
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, &CExpatParser::OnStart, &CExpatParser::OnEnd);
        XML_SetCharacterDataHandler(parser, &CExpatParser::OnText);
        std::optional<SyntaxError> error;
        std::size_t offset = 0;
        do {
            const std::size_t size = std::min(kBlockBytes, bytes.size() - offset);
            const bool last = offset + size == bytes.size();
            if (XML_Parse(parser, bytes.data() + offset, static_cast<int>(size), last) != XML_STATUS_OK) {
                if (!m_failure) {
                    error = SyntaxError{static_cast<std::uint64_t>(XML_GetCurrentLineNumber(parser)),
                                        plat::Utf8ToUtf16(XML_ErrorString(XML_GetErrorCode(parser)))};
                }
                break;
            }
            offset += size;
        } while (offset < bytes.size());
        XML_ParserFree(parser);
        m_parser = nullptr;
        if (m_failure) std::rethrow_exception(m_failure);
        return error;
    }

protected:
    virtual void HandleStartElement(std::u16string_view name) = 0;
    virtual void HandleEndElement(std::u16string_view name) = 0;

    // The state of the element being started (in HandleStartElement: its parent)
    // or ended (in HandleEndElement).
    int CurrentState() const noexcept { return m_stack.back().id; }
    // Enters the started element as `id`; an id the current state has already
    // had, when counted once, makes it ignored. A collecting state gathers the
    // element's own text.
    void PushState(int id, bool countedOnce, bool collectsText)
    {
        State& parent = m_stack.back();
        if (countedOnce && parent.children[static_cast<std::size_t>(id)] > 0) {
            m_stack.push_back(State{kIgnoredState, {}});
            return;
        }
        ++parent.children[static_cast<std::size_t>(id)];
        m_stack.push_back(State{id, {}});
        if (collectsText) {
            m_text.clear();
            m_stack.push_back(State{kTextState, {}});
        }
    }
    // The ended element's text, without leading and trailing spaces, tabs, CRs
    // and LFs.
    std::u16string Text() const
    {
        constexpr std::string_view kBlanks = " \t\r\n";
        const std::size_t first = m_text.find_first_not_of(kBlanks);
        if (first == std::string::npos) return {};
        const std::size_t last = m_text.find_last_not_of(kBlanks);
        return plat::Utf8ToUtf16(std::string_view(m_text).substr(first, last - first + 1));
    }

private:
    struct State {
        int id;
        std::array<std::uint32_t, N + 3> children;
    };

    void Start(std::u16string_view name)
    {
        const int top = CurrentState();
        const std::size_t depth = m_stack.size();
        if (top != kTextState && top != kIgnoredState) HandleStartElement(name);
        if (m_stack.size() == depth) m_stack.push_back(State{kIgnoredState, {}});
    }
    void End(std::u16string_view name)
    {
        if (CurrentState() == kTextState) m_stack.pop_back();
        if (CurrentState() != kIgnoredState) HandleEndElement(name);
        m_stack.pop_back();
    }

    template <class F>
    static void Guarded(void* self, F&& f) noexcept
    {
        auto* parser = static_cast<CExpatParser*>(self);
        if (parser->m_failure) return;
        try {
            f(*parser);
        } catch (...) {
            parser->m_failure = std::current_exception();
            XML_StopParser(parser->m_parser, XML_FALSE);
        }
    }
    static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char**)
    {
        Guarded(self, [&](CExpatParser& p) { p.Start(plat::Utf8ToUtf16(name)); });
    }
    static void XMLCALL OnEnd(void* self, const XML_Char* name)
    {
        Guarded(self, [&](CExpatParser& p) { p.End(plat::Utf8ToUtf16(name)); });
    }
    static void XMLCALL OnText(void* self, const XML_Char* text, int length)
    {
        Guarded(self, [&](CExpatParser& p) {
            if (p.CurrentState() == kTextState) p.m_text.append(text, static_cast<std::size_t>(length));
        });
    }

    std::vector<State> m_stack;
    std::string m_text; // UTF-8 as Expat gives it
    std::exception_ptr m_failure;
    XML_Parser m_parser = nullptr;
};
