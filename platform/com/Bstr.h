#pragma once
// BSTR: a COM text that may be null. A null BSTR and an empty one both have length
// 0 and read as "", but stay distinguishable (IsNull) and compare unequal, since
// callers such as "the script left the argument out" depend on the difference.
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/WinTypes.h"

class BSTR {
public:
    BSTR() noexcept = default; // null
    BSTR(std::nullptr_t) noexcept {}
    // A null pointer gives a null BSTR.
    BSTR(const char16_t* text) : m_text(text ? std::optional<std::u16string>(text) : std::nullopt) {}
    BSTR(std::u16string_view text) : m_text(std::u16string(text)) {}
    BSTR(const std::u16string& text) : m_text(text) {}
    BSTR(std::u16string&& text) noexcept : m_text(std::move(text)) {}

    bool IsNull() const noexcept { return !m_text.has_value(); }
    // The text; "" for a null BSTR.
    std::u16string_view View() const noexcept { return m_text ? std::u16string_view(*m_text) : std::u16string_view(); }
    std::u16string Str() const { return m_text ? *m_text : std::u16string(); }
    // A NUL-terminated text, or nullptr for a null BSTR.
    const char16_t* c_str() const noexcept { return m_text ? m_text->c_str() : nullptr; }
    // Length in UTF-16 units (SysStringLen); 0 for null.
    ULONG Length() const noexcept { return m_text ? static_cast<ULONG>(m_text->size()) : 0; }

    friend bool operator==(const BSTR&, const BSTR&) = default;

private:
    std::optional<std::u16string> m_text;
};

namespace plat {
inline BSTR SysAllocString(const char16_t* text) { return BSTR(text); }
inline ULONG SysStringLen(const BSTR& text) noexcept { return text.Length(); }
} // namespace plat
