#include "common/IntlHelper/IntlHelperError.h"

#include "common/QXLog.h"

void ThrowIntlHelperException(const CSourceLocation& loc, std::u16string message, std::int32_t code)
{
    LogGlobal(qxlog::Error(), u"\"{0:%s}\" ({1:%d}); raised at {2:%s}", message, code, loc.ToString());
    throw CIntlHelperException(std::move(message), code);
}
