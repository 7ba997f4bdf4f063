#pragma once
// The text forms the information file's writer and reader share.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/WinTypes.h"

namespace docstore {

// The name of a kind of change, empty for a kind without one.
std::u16string_view StateChangeTypeName(std::int32_t type) noexcept;
// The kind named (case ignored); 0 for an unknown name.
std::int32_t StateChangeTypeFromName(std::u16string_view name) noexcept;

// "2009-03-17T17:05:09", UTC.
std::u16string FormatUtcTime(FILETIME time);
// The same form back, each field range-checked; CXmlParseException with the
// text for anything else.
FILETIME ParseUtcTime(std::u16string_view text);

} // namespace docstore
