#pragma once
// Formats into what a 1024-unit buffer holds: at most 1023 units, never ending
// inside a surrogate pair. The format is the project's positional one
// ("{0:%d}.{1:%02d}"); a format error gives the formatter's error text, never a
// crash.
#include <string>
#include <string_view>

#include "common/StringFormatter.h"

inline constexpr std::size_t kFormatBufferUnits = 1024;

std::u16string CutToFormatBuffer(std::u16string text);

template <class... A>
std::u16string FormatToBuffer(std::u16string_view format, const A&... args)
{
    return CutToFormatBuffer(CStringFormatter::Shared().FormatNoThrow(format, args...));
}
