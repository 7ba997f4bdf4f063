#include "common/WindowsVersion.h"

#include <string>

#include "platform/base/Text.h"
#include "platform/osversion/OsVersion.h"

namespace {

struct Version {
    std::int32_t code = 0;
    const char16_t* text = u"unknown Windows version";
    std::u16string edition;
    bool withServicePack = false;
};

void Set(Version* v, std::int32_t code, const char16_t* text, bool withServicePack)
{
    v->code = code;
    v->text = text;
    v->withServicePack = withServicePack;
}

Version Windows9x(const OSVERSIONINFOEX& info)
{
    Version v;
    if (info.dwMajorVersion != 4) return v;
    const DWORD build = info.dwBuildNumber & 0xFFFF;
    if (info.dwMinorVersion < 10) {
        if (build == 950) Set(&v, 1, u"Win95", false);
        else if (build > 950 && build <= 1080) Set(&v, 2, u"Win95 SP1", false);
        else if (build > 1080) Set(&v, 3, u"Win95 OSR2", false);
    } else if (info.dwMinorVersion == 10) {
        if (build == 1998) Set(&v, 4, u"Win98", false);
        else if (build > 1998 && build < 2183) Set(&v, 5, u"Win98 SP1", false);
        else if (build >= 2183) Set(&v, 6, u"Win98 SE", true);
    } else if (info.dwMinorVersion == 90) {
        Set(&v, 7, u"WinMe", true);
    }
    return v;
}

Version WindowsNT(const OSVERSIONINFOEX& info)
{
    Version v;
    const DWORD major = info.dwMajorVersion, minor = info.dwMinorVersion;
    if (major == 3 && minor == 51) {
        Set(&v, 101, u"WinNT 3.51", false);
        return v;
    }
    if (major == 4 && minor == 0) {
        Set(&v, 102, u"WinNT 4", true);
        return v;
    }
    if (major == 5 && minor == 0) Set(&v, 103, u"Win2000", true);
    else if (major == 5 && minor == 1) Set(&v, 104, u"WinXP", true);
    else if (major == 5 && minor == 2) Set(&v, 105, u"Win2003", true);
    else if (major == 6 && minor == 0) Set(&v, 107, u"Win2008", true);
    else return v;

    switch (info.wProductType) {
    case VER_NT_WORKSTATION:
        if (major == 6) {
            Set(&v, 106, u"Windows Vista", true);
            return v; // no edition
        }
        if (major == 5 && minor == 2) Set(&v, 104, u"WinXP", true); // XP Professional x64
        v.edition = (info.wSuiteMask & VER_SUITE_PERSONAL) ? u"Home" : u"Pro";
        break;
    case VER_NT_DOMAIN_CONTROLLER: v.edition = u"PDC"; break;
    case VER_NT_SERVER:
        v.edition = (info.wSuiteMask & VER_SUITE_DATACENTER)   ? u"DC"
                    : (info.wSuiteMask & VER_SUITE_ENTERPRISE) ? u"AdvSvr"
                                                               : u"Svr";
        break;
    default: break;
    }
    return v;
}

// " " and the service-pack string with its first "Service Pack" shortened to "SP".
std::u16string ServicePackWords(std::u16string csd)
{
    if (csd.empty()) return {};
    if (auto at = csd.find(u"Service Pack"); at != std::u16string::npos) csd.replace(at, 12, u"SP");
    return u" " + csd;
}

} // namespace

bool GetWindowsVersionString(char16_t* buffer, std::size_t sizeInChars, std::int32_t* code)
{
    if (code) *code = 0;
    OSVERSIONINFOEX info;
    if (!plat::GetVersionEx(&info)) return false;

    Version v;
    switch (info.dwPlatformId) {
    case VER_PLATFORM_WIN32_WINDOWS: v = Windows9x(info); break;
    case VER_PLATFORM_WIN32_NT: v = WindowsNT(info); break;
    case VER_PLATFORM_WIN32_CE: Set(&v, 201, u"WinCE", false); break;
    default: break;
    }

    std::u16string text = v.text;
    if (!v.edition.empty()) text += u" " + v.edition;
    if (v.withServicePack) text += ServicePackWords(info.szCSDVersion);

    if (code) *code = v.code;
    if (buffer && sizeInChars > 0) {
        std::u16string_view cut = plat::CutToUnits(text, sizeInChars - 1);
        cut.copy(buffer, cut.size());
        buffer[cut.size()] = u'\0';
    }
    return true;
}
