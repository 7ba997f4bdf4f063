#pragma once
// Positional message formatting: "{1:%s} and {0:%d}". Every insert names its
// argument, so a translated text may reorder them. The printf conversions follow
// the Windows run-time library: %s takes a UTF-16 string and %S a narrow one,
// "I64" marks a 64-bit integer and "l" a 32-bit one.
//
// Nothing reaches printf unchecked: each insert format must be literal text around
// exactly one conversion (flags, width and precision digits, size prefix h, l or
// I64), and the arguments are typed values that are checked against it. A bad
// format or a missing argument raises CIntlHelperException (code 8) instead of
// touching memory.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/QuorlanException.h"

class FormatArg {
public:
    enum class Kind { Signed, Unsigned, Double, Pointer, WideString, NarrowString, WideChar, NarrowChar };

    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                 !std::is_same_v<T, char16_t> && !std::is_same_v<T, wchar_t>)
    FormatArg(T v) noexcept
    {
        if constexpr (std::is_signed_v<T>) {
            m_kind = Kind::Signed;
            m_int = static_cast<std::int64_t>(v);
        } else {
            m_kind = Kind::Unsigned;
            m_int = static_cast<std::int64_t>(static_cast<std::uint64_t>(v));
        }
    }
    template <class T>
        requires std::is_enum_v<T>
    FormatArg(T v) noexcept : FormatArg(static_cast<std::underlying_type_t<T>>(v))
    {
    }
    FormatArg(bool v) noexcept : m_kind(Kind::Signed), m_int(v ? 1 : 0) {}
    FormatArg(double v) noexcept : m_kind(Kind::Double), m_double(v) {}
    FormatArg(float v) noexcept : m_kind(Kind::Double), m_double(v) {}
    FormatArg(const void* p) noexcept : m_kind(Kind::Pointer), m_int(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p))) {}
    FormatArg(std::nullptr_t) noexcept : m_kind(Kind::Pointer), m_int(0) {}
    FormatArg(const char16_t* s) noexcept : m_kind(Kind::WideString), m_null(s == nullptr), m_wide(s ? s : u"") {}
    FormatArg(std::u16string_view s) noexcept : m_kind(Kind::WideString), m_wide(s) {}
    FormatArg(const std::u16string& s) noexcept : m_kind(Kind::WideString), m_wide(s) {}
    FormatArg(const char* s) noexcept : m_kind(Kind::NarrowString), m_null(s == nullptr), m_narrow(s ? s : "") {}
    FormatArg(std::string_view s) noexcept : m_kind(Kind::NarrowString), m_narrow(s) {}
    FormatArg(const std::string& s) noexcept : m_kind(Kind::NarrowString), m_narrow(s) {}
    FormatArg(char16_t c) noexcept : m_kind(Kind::WideChar), m_int(c) {}
    FormatArg(char c) noexcept : m_kind(Kind::NarrowChar), m_int(static_cast<unsigned char>(c)) {}

    Kind GetKind() const noexcept { return m_kind; }
    bool IsNull() const noexcept { return m_null; }
    std::int64_t AsInt() const noexcept { return m_int; }
    double AsDouble() const noexcept { return m_double; }
    std::u16string_view AsWide() const noexcept { return m_wide; }
    std::string_view AsNarrow() const noexcept { return m_narrow; }
    bool IsInteger() const noexcept
    {
        return m_kind == Kind::Signed || m_kind == Kind::Unsigned || m_kind == Kind::WideChar ||
               m_kind == Kind::NarrowChar;
    }

private:
    Kind m_kind;
    bool m_null = false;
    std::int64_t m_int = 0;
    double m_double = 0;
    std::u16string_view m_wide;
    std::string_view m_narrow;
};

using FormatArgs = std::span<const FormatArg>;

class CStringFormatter {
public:
    struct ParseState {
        std::vector<std::u16string> literals;
        std::vector<std::int32_t> insertOrder;
        std::map<std::int32_t, std::u16string> inserts; // insert format, then formatted text
        std::int32_t highest = -1;
    };

    virtual ~CStringFormatter() = default;

    template <class... A>
    std::u16string Format(std::u16string_view format, const A&... args) const
    {
        const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
        return FormatV(format, FormatArgs(list, sizeof...(A)));
    }
    template <class... A>
    std::u16string FormatNoThrow(std::u16string_view format, const A&... args) const noexcept
    {
        const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
        return FormatVNoThrow(format, FormatArgs(list, sizeof...(A)));
    }

    virtual std::u16string FormatV(std::u16string_view format, FormatArgs args) const;
    // On any failure: the format unchanged followed by "***formatting error***".
    virtual std::u16string FormatVNoThrow(std::u16string_view format, FormatArgs args) const noexcept;
    virtual void ParseFormat(std::u16string_view format, ParseState& state) const;
    virtual void FormatArguments(FormatArgs args, ParseState& state) const;
    virtual std::u16string AssembleResult(const ParseState& state) const;

    // The one instance every log and raise helper uses.
    static const CStringFormatter& Shared();

    // Formats one argument with one insert format (exposed for tests and for the
    // few callers that format a single value).
    static std::u16string FormatOne(std::u16string_view spec, const FormatArg& arg, std::int32_t number);
};

inline constexpr std::size_t kMaxInsertLength = 4095;
