#pragma once
// Converts a length or count between integer types of different widths. A value
// the target type cannot hold raises instead of wrapping, so a wire count never
// silently disagrees with the data it announces.
#include <cstdint>
#include <utility>

#include "common/ErrorReporting.h"

template <class To, class From>
To checked_convert(From value)
{
    if (!std::in_range<To>(value)) {
        ThrowSanityFailure(CSourceLocation{__FILE__, "checked_convert", static_cast<std::uint32_t>(__LINE__)},
                           u"Overflow converting types of different sizes");
    }
    return static_cast<To>(value);
}
