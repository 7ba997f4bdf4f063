#include "common/XMLSerializeHelpers.h"

#include <climits>
#include <cstdio>
#include <ctime>

#include "common/ErrorReporting.h"
#include "platform/base/Text.h"

namespace XMLSerializeHelpers {

namespace {
// The last second the Windows run-time's 64-bit UTC conversion accepts:
// 3000-12-31T23:59:59Z.
constexpr std::int64_t kLatestTime = 32535215999;
} // namespace

std::u16string CreateDateTimeString(std::int64_t time, std::int32_t offset)
{
    // An unset offset means the time was never tied to a zone: write it as UTC.
    if (offset == INT_MAX) offset = 0;
    const std::int64_t local = time + static_cast<std::int64_t>(offset) * 60;
    std::tm tm{};
    const std::time_t t = static_cast<std::time_t>(local);
    if (local < 0 || local > kLatestTime || ::gmtime_r(&t, &tm) == nullptr)
        ThrowSanityFailureA(QX_HERE, "Call to _gmtime_s failed.");

    char buffer[64];
    if (offset == 0) {
        std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return plat::AnsiToUtf16(buffer);
    }
    const std::int64_t magnitude = offset < 0 ? -static_cast<std::int64_t>(offset) : offset;
    const std::int64_t hours = magnitude / 60;
    const std::int64_t minutes = magnitude % 60;
    if (hours > 24) ThrowSanityFailure(QX_HERE, u"Offset of {0:%i} is greater than 24 hours", static_cast<std::int32_t>(hours));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(buffer, sizeof buffer, "%s%c%02i:%02i", stamp, offset >= 0 ? '+' : '-', static_cast<int>(hours),
                  static_cast<int>(minutes));
    return plat::AnsiToUtf16(buffer);
}

std::u16string EscapeXMLString(std::u16string_view text)
{
    std::u16string out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        switch (c) {
        case u'"': out += u"&quot;"; continue;
        case u'&': out += u"&amp;"; continue;
        case u'\'': out += u"&apos;"; continue;
        case u'<': out += u"&lt;"; continue;
        case u'>': out += u"&gt;"; continue;
        case 0x00AE: out += u"&#174;"; continue;
        case 0x2122: out += u"&#8482;"; continue;
        default: break;
        }
        if (plat::IsHighSurrogate(c) && i + 1 < text.size() && plat::IsLowSurrogate(text[i + 1])) {
            out.push_back(c);
            out.push_back(text[++i]);
        } else if ((c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || (c >= 0xD800 && c <= 0xDFFF) ||
                   c == 0xFFFE || c == 0xFFFF) {
            out.push_back(0xFFFD);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void WriteElementWithAttribute(std::u16string_view element, std::u16string_view attribute, std::u16string_view value,
                               std::basic_ostream<char16_t>& out)
{
    out << u'<' << element << u' ' << attribute << u"=\"" << EscapeXMLString(value) << u"\">" << u'\n';
    out.flush();
}

} // namespace XMLSerializeHelpers
