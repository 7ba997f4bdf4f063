#pragma once
// A leaf value of a configuration document that does not read as its type. It
// carries the offending (trimmed) text; nothing is logged when it is raised, the
// caller that rejects the document does that.
#include <string>

#include "common/QuorlanException.h"

class CXmlParseException : public CQuorlanException {
public:
    explicit CXmlParseException(std::u16string text) : m_text(std::move(text)) {}
    ~CXmlParseException() override = default;
    const char* what() const noexcept override { return "CXmlParseException"; }
    const std::u16string& GetText() const noexcept { return m_text; }

private:
    std::u16string m_text;
};
