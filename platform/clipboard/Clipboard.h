#pragma once
// Clipboard format registration, recorded only (see README.md).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/WinTypes.h"

namespace plat {

// The format's identifier (0xC000 to 0xFFFF), or 0 with the thread's last error
// set when it cannot be registered (an empty name, the table full, an injected
// failure).
std::uint32_t RegisterClipboardFormat(std::u16string_view name);

// The name registered for an identifier; empty when there is none.
std::u16string GetClipboardFormatName(std::uint32_t format);

// For tests: the next registration fails with the code.
void ClipboardInjectFailure(DWORD code);

} // namespace plat
