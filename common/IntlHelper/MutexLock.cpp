#include "common/IntlHelper/MutexLock.h"

#include <system_error>

#include "common/IntlHelper/IntlHelperError.h"
#include "common/StringHelpers.h"
#include "common/SourceLocation.h"

CMutexLock::CMutexLock(std::recursive_mutex& mutex) : m_mutex(mutex)
{
    try {
        m_mutex.lock();
    } catch (const std::system_error& e) {
        ThrowIntlHelperException(QX_HERE, FromUtf8(e.code().message()), 1);
    }
}

CMutexLock::~CMutexLock() { m_mutex.unlock(); }
