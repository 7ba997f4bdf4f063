#include "platform/sync/ProcessShutdown.h"

#include <mutex>

#include "platform/base/WinError.h"

namespace plat {
namespace {
std::mutex g_mutex;
DWORD g_level = kDefaultShutdownLevel;
DWORD g_flags = 0;
} // namespace

bool SetProcessShutdownParameters(DWORD level, DWORD flags)
{
    if (level > kMaxShutdownLevel || (flags & ~SHUTDOWN_NORETRY) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::lock_guard lock(g_mutex);
    g_level = level;
    g_flags = flags;
    return true;
}

bool GetProcessShutdownParameters(DWORD* level, DWORD* flags)
{
    if (level == nullptr || flags == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::lock_guard lock(g_mutex);
    *level = g_level;
    *flags = g_flags;
    return true;
}

} // namespace plat
