#pragma once
// The value types of the configuration document's leaves. Each converter first
// trims the text (space, CR, TAB and LF at both ends) and raises
// CXmlParseException with the trimmed text when the value does not read; Minutes
// alone looks at the untrimmed text first.
//
// Numbers follow explicit 32-bit rules whatever the width of the machine's long.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrovaqx/config/SchemeGuid.h"

struct XmlTimeValue {
    std::uint8_t Hour = 0;
    std::uint8_t Minute = 0;
    std::uint8_t Second = 0;
    friend bool operator==(const XmlTimeValue&, const XmlTimeValue&) = default;
};

class CXmlConfigValues {
public:
    // The largest time-out the configuration holds: whole minutes that fit an int32 of seconds.
    static constexpr std::int32_t kMaxTimeoutSeconds = (INT32_MAX / 60) * 60;

    static std::u16string_view Trim(std::u16string_view text) noexcept;

    // "true" or "false", any letter case.
    static bool Boolean(std::u16string_view text);
    // Optional sign, decimal digits; what follows the digits is ignored; beyond the
    // 32-bit range the nearest limit.
    static std::int32_t Integer(std::u16string_view text);
    // Decimal digits (no sign); what follows the digits is ignored; beyond 32 bits
    // 4294967295.
    static std::uint32_t Unsigned(std::u16string_view text);
    // Hours, anything up to the first colon, minutes, and optionally ":" seconds:
    // each number right after its colon. Hours 0-23, minutes and seconds 0-59.
    // A text that ends with a colon is rejected; what follows the last number is
    // ignored.
    static XmlTimeValue Time(std::u16string_view text);
    // Exactly "Never" for 0, else an Unsigned count of minutes; the result is in
    // seconds, at most kMaxTimeoutSeconds.
    static std::int32_t Minutes(std::u16string_view text);
    // The 36-character form without braces; nullopt for anything else.
    static std::optional<CSchemeGuid> Guid(std::u16string_view text);
    // "Monday" to "Sunday", any letter case: Monday 1, Tuesday 2 ... Sunday 64.
    static std::uint8_t Day(std::u16string_view text);

    // An Unsigned value for an int32 field: beyond INT32_MAX it stays at INT32_MAX.
    static std::int32_t ClampToInt32(std::uint32_t value) noexcept;
};
