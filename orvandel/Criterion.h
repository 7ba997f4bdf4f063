#pragma once
// CCriterion: one text criterion of a search or filter. Plain mode compares whole
// texts without regard to case; regular-expression mode takes the pattern
// language of the original engine (braces for match groups, "!" for negation,
// abbreviations such as \d and \q), translated to ECMAScript for std::wregex.
//
// libstdc++'s matcher recurses once per character of the text, so a text is
// matched on its first kMaxMatchLength units and a pattern longer than that (or
// nested deeper than kMaxPatternDepth) is invalid.
#include <cstddef>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "platform/com/Variant.h"

namespace orvandel {

inline constexpr std::size_t kMaxMatchLength = 1024;
inline constexpr std::size_t kMaxPatternDepth = 32;

// The ECMAScript form of a pattern (UTF-16 units, as the pattern's), or none for
// a pattern that breaks the language's rules.
std::optional<std::u16string> TranslatePattern(std::u16string_view pattern);

// Whether an optional flag argument asks for regular-expression mode: it converts
// to TRUE; the missing value, a null and what does not convert leave plain mode.
bool FlagAsksForPattern(const VARIANT& flag);

class CCriterion {
public:
    CCriterion(std::u16string_view text, const VARIANT& flag);
    virtual ~CCriterion() = default;
    CCriterion(const CCriterion&) = delete;
    CCriterion& operator=(const CCriterion&) = delete;

    // S_OK when the text matches, S_FALSE when not, E_INVALIDARG for a criterion
    // whose pattern did not compile.
    virtual HRESULT Matches(std::u16string_view text) const;
    // Compiles the pattern again (regular-expression mode only).
    virtual void CompilePattern();

    bool IsValid() const noexcept { return m_valid; }
    bool IsPattern() const noexcept { return m_pattern; }

private:
    bool m_valid = true;
    bool m_pattern = false;
    std::unique_ptr<std::wregex> m_compiled;
    std::u16string m_text;
};

} // namespace orvandel
