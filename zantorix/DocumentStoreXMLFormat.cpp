#include "zantorix/DocumentStoreXMLFormat.h"

#include <cstdio>
#include <ctime>

#include "kestrovaqx/config/PowerTargets.h"
#include "kestrovaqx/config/XmlParseException.h"
#include "platform/base/Clock.h"
#include "platform/base/Text.h"
#include "platform/base/CivilDate.h"

namespace docstore {
namespace {

struct TypeName {
    std::int32_t type;
    std::u16string_view name;
};
constexpr TypeName kTypeNames[] = {
    {STATE_CHANGE_SHUTDOWN, u"Shutdown"},         {STATE_CHANGE_FORCED_SHUTDOWN, u"ForceShutdown"},
    {STATE_CHANGE_STANDBY, u"Standby"},           {STATE_CHANGE_HIBERNATE, u"Hibernate"},
    {STATE_CHANGE_RESUME_HIBERNATE, u"HibernateResume"}, {STATE_CHANGE_RESUME_STANDBY, u"StandbyResume"},
    {STATE_CHANGE_RESUME_SHUTDOWN, u"ShutdownResume"},
};


unsigned DaysInMonth(unsigned year, unsigned month) noexcept
{
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

} // namespace

std::u16string_view StateChangeTypeName(std::int32_t type) noexcept
{
    for (const TypeName& entry : kTypeNames) {
        if (entry.type == type) return entry.name;
    }
    return {};
}

std::int32_t StateChangeTypeFromName(std::u16string_view name) noexcept
{
    for (const TypeName& entry : kTypeNames) {
        if (plat::EqualsNoCase(entry.name, name)) return entry.type;
    }
    return 0;
}

std::u16string FormatUtcTime(FILETIME time)
{
    const std::time_t seconds = plat::UnixSecondsFromFileTime(time);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return plat::Utf8ToUtf16(text);
}

FILETIME ParseUtcTime(std::u16string_view text)
{
    // yyyy-mm-ddThh:mm:ss, nothing before or after.
    constexpr std::u16string_view kShape = u"0000-00-00T00:00:00";
    if (text.size() != kShape.size()) throw CXmlParseException(std::u16string(text));
    unsigned fields[6] = {};
    unsigned field = 0;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        if (kShape[i] != u'0') {
            if (text[i] != kShape[i]) throw CXmlParseException(std::u16string(text));
            ++field;
        } else if (text[i] < u'0' || text[i] > u'9') {
            throw CXmlParseException(std::u16string(text));
        } else {
            fields[field] = fields[field] * 10 + static_cast<unsigned>(text[i] - u'0');
        }
    }
    const auto [year, month, day, hour, minute, second] = fields;
    if (year < 1601 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        throw CXmlParseException(std::u16string(text));
    const std::int64_t unixSeconds = plat::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return plat::FileTimeFromUnixSeconds(unixSeconds);
}

} // namespace docstore
