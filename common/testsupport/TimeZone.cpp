#include "common/testsupport/TimeZone.h"

#include <cstdlib>
#include <ctime>

namespace testsupport {

ScopedTimeZone::ScopedTimeZone(const std::string& tz)
{
    if (const char* old = std::getenv("TZ")) {
        m_hadOldValue = true;
        m_oldValue = old;
    }
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone()
{
    if (m_hadOldValue)
        ::setenv("TZ", m_oldValue.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

} // namespace testsupport
