#pragma once
// Text conversions at the edges of the system. The system's own text type is
// std::u16string (UTF-16 code units, as on Windows); files, logs and paths use
// UTF-8; narrow "ANSI" texts on the wire use Windows-1252.
//
// No conversion ever fails or throws on bad input: a lone surrogate or an invalid
// UTF-8 sequence becomes U+FFFD, a character Windows-1252 cannot hold becomes '?'.
#include <string>
#include <string_view>

namespace plat {

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// Windows-1252, the "ANSI" code page of the system's narrow texts.
std::string Utf16ToAnsi(std::u16string_view text);
std::u16string AnsiToUtf16(std::string_view text);

// For the few standard facilities that exist only for wchar_t (wregex, wcsftime):
// convert at the call, never keep a std::wstring.
std::wstring Utf16ToWide(std::u16string_view text);
std::u16string WideToUtf16(std::wstring_view text);

// True when the unit is the first (high) or second (low) half of a surrogate pair.
constexpr bool IsHighSurrogate(char16_t c) noexcept { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool IsLowSurrogate(char16_t c) noexcept { return c >= 0xDC00 && c <= 0xDFFF; }

// The longest prefix of at most maxUnits UTF-16 units that does not end in the
// middle of a surrogate pair.
std::u16string_view CutToUnits(std::u16string_view text, std::size_t maxUnits) noexcept;

// Upper-case mapping of one UTF-16 unit, the same on every machine whatever the
// C locale: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters.
char16_t ToUpperChar(char16_t c) noexcept;
// The whole text upper-cased with ToUpperChar (surrogates pass unchanged).
std::u16string ToUpperCopy(std::u16string_view text);
// Case-insensitive equality with the same mapping.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b) noexcept;

// The text with every character that could end, rewrite or hide a line of a log
// written out as an escape: "\n", "\r", "\t", "\x1b" for the other C0 controls,
// DEL and the C1 controls (NEL "\x85" among them), "\u2028" and "\u2029" for the
// line and paragraph separators. Everything else (a backslash too) stays as it is.
std::u16string EscapeControlCharacters(std::u16string_view text);
// The same for UTF-8 text; bytes that are no valid UTF-8 pass unchanged.
std::string EscapeControlCharacters(std::string_view text);

} // namespace plat
