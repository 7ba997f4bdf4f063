#pragma once
// Helpers every hand-written XML writer shares: the ISO 8601 date-time text, the
// escaping of values and the one-attribute start tag. Wide output is a char16_t
// stream (a UTF-8 file imbued with MakeUTF8Locale(), or a string stream).
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace XMLSerializeHelpers {

// time: seconds since 1970 UTC; offset: minutes, local = UTC + offset.
// Offset 0, or unset (INT_MAX): "2009-03-01T15:20:30Z". Otherwise the local time
// followed by the offset: "2009-03-01T10:20:30-05:00". Raises for a time before
// 1970 or after 3000 and for an offset of more than 24 whole hours.
std::u16string CreateDateTimeString(std::int64_t time, std::int32_t offset);

// Replaces " & ' < > with their entities and U+00AE and U+2122 with numeric
// references. Characters XML 1.0 forbids (C0 controls other than tab, CR and LF,
// lone surrogates, U+FFFE and U+FFFF) become U+FFFD, so every document written
// with it can be read back.
std::u16string EscapeXMLString(std::u16string_view text);

// <element attribute="escaped value">, a line break, and a flush.
void WriteElementWithAttribute(std::u16string_view element, std::u16string_view attribute, std::u16string_view value,
                               std::basic_ostream<char16_t>& out);

} // namespace XMLSerializeHelpers
