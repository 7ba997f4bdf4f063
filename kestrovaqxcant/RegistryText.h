#pragma once
// Text values of the registry for the actions (REG_SZ as UTF-16LE bytes).
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/registry/Registry.h"

namespace kestrovaqxcant {

// ERROR_SUCCESS and the text (without its terminating nulls); ERROR_FILE_NOT_FOUND
// for a missing value, ERROR_INVALID_DATA for one that is no text,
// ERROR_MORE_DATA for one over maxBytes, or the registry's code.
LONG ReadRegistryText(HKEY key, std::u16string_view valueName, std::u16string& text, std::size_t maxBytes);

// The text value of the service key (HKLM), or "" when it cannot be read.
std::string ServiceKeyText(std::u16string_view valueName);

} // namespace kestrovaqxcant
