#pragma once
// The one way the culture and resource helpers raise: the failure is logged at
// ERROR on the global logger with its code and raise site, then thrown as a
// CIntlHelperException.
#include <cstdint>
#include <string>

#include "common/QuorlanException.h"
#include "common/SourceLocation.h"

[[noreturn]] void ThrowIntlHelperException(const CSourceLocation& loc, std::u16string message, std::int32_t code);
