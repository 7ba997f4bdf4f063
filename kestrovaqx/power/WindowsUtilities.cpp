#include "kestrovaqx/power/WindowsUtilities.h"

#include "common/ErrorReporting.h"
#include "platform/base/WinError.h"
#include "platform/osversion/OsVersion.h"

namespace {

OSVERSIONINFOEX Version()
{
    OSVERSIONINFOEX version;
    if (!plat::GetVersionEx(&version)) ThrowOSErrorA(QX_HERE, plat::GetLastError(), "GetVersionEx");
    return version;
}

} // namespace

namespace WindowsUtilities {

bool IsWindowsNTKernel() { return Version().dwPlatformId == VER_PLATFORM_WIN32_NT; }

bool IsWindows98()
{
    const OSVERSIONINFOEX version = Version();
    return version.dwMajorVersion == 4 && version.dwMinorVersion == 10;
}

} // namespace WindowsUtilities
