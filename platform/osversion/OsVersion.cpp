#include "platform/osversion/OsVersion.h"

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/registry/Registry.h"

namespace plat {
namespace {

constexpr char16_t kVersionKey[] = u"Software\\KestrovaPlatform\\WindowsVersion";

DWORD ReadDword(HKEY key, std::u16string_view name, DWORD fallback)
{
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!key || RegQueryValueBytes(key, name, &type, &data) != ERROR_SUCCESS || type != REG_DWORD ||
        data.size() != 4)
        return fallback;
    return static_cast<DWORD>(data[0] | (data[1] << 8) | (data[2] << 16)) | (static_cast<DWORD>(data[3]) << 24);
}

std::u16string ReadText(HKEY key, std::u16string_view name, std::u16string fallback)
{
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!key || RegQueryValueBytes(key, name, &type, &data) != ERROR_SUCCESS || type != REG_SZ) return fallback;
    std::u16string text;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == u'\0') break;
        text.push_back(c);
    }
    return std::u16string(CutToUnits(text, 127));
}

} // namespace

bool GetVersionEx(OSVERSIONINFOEX* info)
{
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // A missing key means the defaults; so does a hive that cannot be read.
    RegKey key;
    key.Open(HKEY_LOCAL_MACHINE, kVersionKey, KEY_READ);
    if (DWORD error = ReadDword(key, u"Error", 0); error != 0) {
        SetLastError(error);
        return false;
    }
    OSVERSIONINFOEX v;
    v.dwPlatformId = ReadDword(key, u"PlatformId", VER_PLATFORM_WIN32_NT);
    v.dwMajorVersion = ReadDword(key, u"MajorVersion", 6);
    v.dwMinorVersion = ReadDword(key, u"MinorVersion", 0);
    v.dwBuildNumber = ReadDword(key, u"BuildNumber", 6002);
    v.szCSDVersion = ReadText(key, u"CSDVersion", u"Service Pack 2");
    v.wServicePackMajor = static_cast<WORD>(ReadDword(key, u"ServicePackMajor", 2));
    v.wServicePackMinor = static_cast<WORD>(ReadDword(key, u"ServicePackMinor", 0));
    v.wSuiteMask = static_cast<WORD>(ReadDword(key, u"SuiteMask", 0));
    v.wProductType = static_cast<BYTE>(ReadDword(key, u"ProductType", VER_NT_WORKSTATION));
    *info = std::move(v);
    return true;
}

} // namespace plat
