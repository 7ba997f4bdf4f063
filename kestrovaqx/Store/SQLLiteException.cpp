#include "kestrovaqx/Store/SQLLiteException.h"

#include <string>

#include "common/QXLog.h"
#include "platform/base/Text.h"

void ThrowSQLiteError(const CSourceLocation& loc, std::int32_t resultCode, const char* functionName)
{
    const std::string line = std::string("Call to SQLite function ") + (functionName ? functionName : "") +
                             " failed with (" + std::to_string(resultCode) + "); Called from " + loc.ToStringA();
    LogGlobal(qxlog::Error(), u"{0:%s}", plat::AnsiToUtf16(line));
    throw CSQLLiteException(resultCode);
}
