#include "kestrovaqx/Store/StoreXml.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/ErrorReporting.h"
#include "common/StringHelpers.h"
#include "platform/base/Text.h"

namespace storexml {

std::u16string Int64Text(std::int64_t value) { return Int64ToString(value); }

std::u16string DateTimeText(std::int64_t seconds, std::int32_t offsetMinutes)
{
    const std::int64_t absOffset = std::llabs(static_cast<long long>(offsetMinutes));
    if (absOffset / 60 > 24) {
        ThrowSanityFailure(QX_HERE, u"Offset of {0:%i} is greater than 24 hours", static_cast<std::int32_t>(absOffset / 60));
    }
    const std::time_t local = static_cast<std::time_t>(seconds + static_cast<std::int64_t>(offsetMinutes) * 60);
    std::tm parts{};
    if (local < 0 || !gmtime_r(&local, &parts)) ThrowSanityFailureA(QX_HERE, "Call to _gmtime_s failed.");
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::string result(text, length);
    if (offsetMinutes == 0) {
        result += 'Z';
    } else {
        char zone[16];
        std::snprintf(zone, sizeof zone, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', static_cast<int>(absOffset / 60),
                      static_cast<int>(absOffset % 60));
        result += zone;
    }
    return plat::Utf8ToUtf16(result);
}

std::u16string Escape(std::u16string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        switch (c) {
        case u'"': out += u"&quot;"; break;
        case u'&': out += u"&amp;"; break;
        case u'\'': out += u"&apos;"; break;
        case u'<': out += u"&lt;"; break;
        case u'>': out += u"&gt;"; break;
        case u'\u00AE': out += u"&#174;"; break;
        case u'\u2122': out += u"&#8482;"; break;
        default: out += c; break;
        }
    }
    return out;
}

} // namespace storexml
