#include "common/IntlHelper/MutexLock.h"

#include "common/IntlHelper/IntlHelperError.h"
#include "common/StringHelpers.h"
#include "common/SourceLocation.h"

void CMutexLock::RaiseWaitFailed(const std::system_error& e)
{
    ThrowIntlHelperException(QX_HERE, FromUtf8(e.code().message()), 1);
}
