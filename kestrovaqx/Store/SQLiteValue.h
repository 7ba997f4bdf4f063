#pragma once
// One value bound to a '?' parameter of a statement: NULL, a 64-bit integer or a
// UTF-16 text (which may hold any character, U+0000 included).
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

class CSQLiteValue {
public:
    enum class Kind { Null, Integer, Text };

    CSQLiteValue(std::nullptr_t) noexcept {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char16_t> &&
                 !std::is_same_v<T, char>)
    CSQLiteValue(T value) noexcept : m_kind(Kind::Integer), m_int(static_cast<std::int64_t>(value))
    {
    }
    CSQLiteValue(std::u16string_view text) noexcept : m_kind(Kind::Text), m_text(text) {}
    CSQLiteValue(const std::u16string& text) noexcept : m_kind(Kind::Text), m_text(text) {}
    CSQLiteValue(const char16_t* text) noexcept : m_kind(text ? Kind::Text : Kind::Null), m_text(text ? text : u"") {}

    Kind GetKind() const noexcept { return m_kind; }
    std::int64_t GetInt64() const noexcept { return m_int; }
    std::u16string_view GetText() const noexcept { return m_text; }

private:
    Kind m_kind = Kind::Null;
    std::int64_t m_int = 0;
    std::u16string_view m_text; // the caller's text; it outlives the call that binds it
};
