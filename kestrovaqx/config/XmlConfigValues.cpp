#include "kestrovaqx/config/XmlConfigValues.h"

#include <array>

#include "kestrovaqx/config/XmlParseException.h"
#include "platform/base/Text.h"

namespace {

constexpr bool IsTrimmed(char16_t c) noexcept { return c == u' ' || c == u'\r' || c == u'\t' || c == u'\n'; }
constexpr bool IsDigit(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }

[[noreturn]] void Reject(std::u16string_view trimmed) { throw CXmlParseException(std::u16string(trimmed)); }

// Reads the decimal digits at `pos`, saturating at `limit`. Returns false when
// there is no digit there.
bool ReadDigits(std::u16string_view text, std::size_t& pos, std::uint64_t limit, std::uint64_t& value) noexcept
{
    const std::size_t start = pos;
    value = 0;
    while (pos < text.size() && IsDigit(text[pos])) {
        if (value <= limit) value = value * 10 + static_cast<std::uint64_t>(text[pos] - u'0');
        if (value > limit) value = limit + 1; // keep it from growing, remember it overflowed
        ++pos;
    }
    return pos != start;
}

} // namespace

std::u16string_view CXmlConfigValues::Trim(std::u16string_view text) noexcept
{
    while (!text.empty() && IsTrimmed(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsTrimmed(text.back())) text.remove_suffix(1);
    return text;
}

bool CXmlConfigValues::Boolean(std::u16string_view text)
{
    text = Trim(text);
    if (plat::EqualsNoCase(text, u"true")) return true;
    if (plat::EqualsNoCase(text, u"false")) return false;
    Reject(text);
}

std::int32_t CXmlConfigValues::Integer(std::u16string_view text)
{
    text = Trim(text);
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == u'+' || text[pos] == u'-')) {
        negative = text[pos] == u'-';
        ++pos;
    }
    const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : INT32_MAX;
    std::uint64_t value = 0;
    if (!ReadDigits(text, pos, limit, value)) Reject(text);
    if (value > limit) value = limit;
    return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(value)) : static_cast<std::int32_t>(value);
}

std::uint32_t CXmlConfigValues::Unsigned(std::u16string_view text)
{
    text = Trim(text);
    std::size_t pos = 0;
    std::uint64_t value = 0;
    if (!ReadDigits(text, pos, UINT32_MAX, value)) Reject(text); // also a leading sign
    return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
}

XmlTimeValue CXmlConfigValues::Time(std::u16string_view text)
{
    text = Trim(text);
    if (text.empty() || text.back() == u':') Reject(text);

    std::size_t pos = 0;
    std::uint64_t hour = 0, minute = 0, second = 0;
    if (!ReadDigits(text, pos, 99, hour)) Reject(text);
    const std::size_t colon = text.find(u':', pos);
    if (colon == std::u16string_view::npos) Reject(text);
    pos = colon + 1;
    if (!ReadDigits(text, pos, 99, minute)) Reject(text);
    if (pos < text.size() && text[pos] == u':') {
        ++pos;
        if (!ReadDigits(text, pos, 99, second)) Reject(text);
    }
    if (hour > 23 || minute > 59 || second > 59) Reject(text);
    return XmlTimeValue{static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                        static_cast<std::uint8_t>(second)};
}

std::int32_t CXmlConfigValues::Minutes(std::u16string_view text)
{
    if (text == u"Never") return 0;
    const std::uint32_t minutes = Unsigned(text);
    if (minutes > static_cast<std::uint32_t>(kMaxTimeoutSeconds / 60)) return kMaxTimeoutSeconds;
    return static_cast<std::int32_t>(minutes) * 60;
}

std::optional<CSchemeGuid> CXmlConfigValues::Guid(std::u16string_view text)
{
    text = Trim(text);
    // The GUID type also takes the braced form; the document does not.
    if (text.size() != 36) return std::nullopt;
    return CSchemeGuid::FromString(text);
}

std::uint8_t CXmlConfigValues::Day(std::u16string_view text)
{
    static constexpr std::array<std::u16string_view, 7> kDays = {u"Monday", u"Tuesday",  u"Wednesday", u"Thursday",
                                                                 u"Friday", u"Saturday", u"Sunday"};
    text = Trim(text);
    for (std::size_t i = 0; i < kDays.size(); ++i) {
        if (plat::EqualsNoCase(text, kDays[i])) return static_cast<std::uint8_t>(1u << i);
    }
    Reject(text);
}

std::int32_t CXmlConfigValues::ClampToInt32(std::uint32_t value) noexcept
{
    return value > static_cast<std::uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(value);
}
