#include "shutdown/SystemReport.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/machine/Machine.h"
#include "platform/power/PowerPolicy.h"
#include "platform/power/PowerStatus.h"
#include "platform/registry/Registry.h"
#include "shutdown/Commands.h"

namespace {

constexpr std::size_t kMaxMacAddresses = 15;

__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...)
{
    char text[512];
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return n < 0 ? std::string() : std::string(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A registry value as the report shows it: a text as it is, a number with %d;
// nullopt when absent or of another type.
std::optional<std::string> RegistryText(HKEY root, std::u16string_view keyName, std::u16string_view valueName)
{
    plat::RegKey key;
    if (key.Open(root, keyName, KEY_READ) != ERROR_SUCCESS) return std::nullopt;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    if (plat::RegQueryValueBytes(key, valueName, &type, &data) != ERROR_SUCCESS) return std::nullopt;
    if (type == REG_DWORD && data.size() == 4) {
        const auto value = static_cast<std::int32_t>(static_cast<DWORD>(data[0]) | static_cast<DWORD>(data[1]) << 8 |
                                                     static_cast<DWORD>(data[2]) << 16 |
                                                     static_cast<DWORD>(data[3]) << 24);
        return std::to_string(value);
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    std::u16string text;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) break;
        text.push_back(unit);
    }
    return plat::Utf16ToUtf8(text);
}

std::string FirstOf(HKEY root, std::u16string_view key, std::u16string_view first, std::u16string_view second)
{
    if (auto value = RegistryText(root, key, first); value && !value->empty()) return *value;
    return RegistryText(root, key, second).value_or("");
}

std::int64_t LeadingNumber(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

std::string HostName()
{
    char16_t buffer[256];
    DWORD size = 256;
    return plat::GetComputerName(buffer, &size) ? plat::Utf16ToUtf8(std::u16string_view(buffer, size)) : std::string();
}

std::string UserName()
{
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

std::string Mac(const std::vector<BYTE>& bytes)
{
    std::string text;
    for (BYTE b : bytes) text += (text.empty() ? "" : ":") + Format("%02X", static_cast<unsigned>(b));
    return text;
}

std::string Dotted(const std::array<BYTE, 4>& a) { return Format("%u.%u.%u.%u", a[0], a[1], a[2], a[3]); }

std::string NetworkBlock(const std::string& host)
{
    std::string block;
    std::vector<IP_ADAPTER_INFO> adapters;
    ULONG size = 0;
    if (plat::GetAdaptersInfo(&adapters, &size) == ERROR_BUFFER_OVERFLOW &&
        plat::GetAdaptersInfo(&adapters, &size) == ERROR_SUCCESS) {
        std::string lines;
        for (const IP_ADAPTER_INFO& a : adapters) {
            if (a.Type != MIB_IF_TYPE_ETHERNET || a.Description == "PPP Adapter.") continue;
            lines += "    " + a.Description + ":\n        " + Mac(a.Address) + " (" + a.IpAddress + "/" + a.IpMask + ")" +
                     (a.DhcpEnabled ? " [DHCP]\n" : "\n");
        }
        if (!lines.empty()) block = "\nNetwork Adapters:\n" + lines;
    }
    if (!block.empty() || host.empty()) return block;

    block = "    IP Address = ";
    std::vector<plat::InterfaceAddress> addresses;
    bool first = true;
    if (plat::GetInterfaceAddresses(&addresses)) {
        for (const plat::InterfaceAddress& a : addresses) {
            if (a.Address[0] == 127) continue;
            block += (first ? "" : "\n        ") + Format("(%s/%s)", Dotted(a.Address).c_str(), Dotted(a.Mask).c_str());
            first = false;
        }
    }
    block += "\n    MAC Address = ";
    std::vector<MibInterface> interfaces;
    first = true;
    std::size_t shown = 0;
    if (plat::WalkMibInterfaces(&interfaces)) {
        for (const MibInterface& i : interfaces) {
            const bool zero = std::all_of(i.PhysAddress.begin(), i.PhysAddress.end(), [](BYTE b) { return b == 0; });
            if (i.Type != MIB_IF_TYPE_ETHERNET || i.PhysAddress.size() != 6 || zero || shown == kMaxMacAddresses)
                continue;
            block += (first ? "" : "\n        ") + Mac(i.PhysAddress);
            first = false;
            ++shown;
        }
    }
    return block + "\n";
}

// The service program below the install folder carries the product's version;
// no file here has a version resource of its own.
std::string ClientVersion()
{
    const std::optional<std::string> installDir =
        RegistryText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorlan\\KestrovaQX", u"InstallDir");
    if (!installDir || installDir->empty()) return {};
    std::string path = *installDir;
    if (path.back() != '/') path += '/';
    path += "bin/kestrovaqx";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return Format("%d.%d.%d.%d", kQXExitVersion[0], kQXExitVersion[1], kQXExitVersion[2], kQXExitVersion[3]);
}

struct ScreenSaver {
    std::string name = "[None]";
    bool active = false;
    std::int64_t timeoutSeconds = 0;
};

ScreenSaver ScreenSaverSettings()
{
    constexpr std::u16string_view kDesktop = u"Control Panel\\Desktop";
    ScreenSaver saver;
    if (auto file = RegistryText(HKEY_CURRENT_USER, kDesktop, u"SCRNSAVE.EXE"); file && !file->empty()) {
        const auto cut = file->find_last_of("\\/");
        saver.name = cut == std::string::npos ? *file : file->substr(cut + 1);
    }
    saver.active = RegistryText(HKEY_CURRENT_USER, kDesktop, u"ScreenSaveActive").value_or("") == "1";
    saver.timeoutSeconds = LeadingNumber(RegistryText(HKEY_CURRENT_USER, kDesktop, u"ScreenSaveTimeOut").value_or("0"));
    saver.timeoutSeconds = std::clamp<std::int64_t>(saver.timeoutSeconds, 0, 0x7FFFFFFF);
    return saver;
}

} // namespace

std::string PlatformText(const OSVERSIONINFOEX& v)
{
    std::string text = "Windows ";
    if (v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        text += v.dwMinorVersion == 0 ? "95" : v.dwMinorVersion == 10 ? "98" : v.dwMinorVersion == 90 ? "Me" : "9x";
    } else {
        text += v.dwMajorVersion == 5 && v.dwMinorVersion == 0   ? "2000"
                : v.dwMajorVersion == 5 && v.dwMinorVersion == 1 ? "XP"
                : v.dwMajorVersion == 5 && v.dwMinorVersion == 2 ? "2003"
                                                                 : "NT";
    }
    const bool extended = v.dwPlatformId == VER_PLATFORM_WIN32_NT;
    if (extended) {
        if (v.wProductType == VER_NT_WORKSTATION) {
            text += (v.wSuiteMask & VER_SUITE_PERSONAL) ? " Home" : v.dwMajorVersion > 4 ? " Pro" : " Wrk";
        } else if (v.wProductType == VER_NT_SERVER || v.wProductType == VER_NT_DOMAIN_CONTROLLER) {
            text += " ";
            if (v.wSuiteMask & VER_SUITE_DATACENTER)
                text += "Dat";
            else if (v.wSuiteMask & VER_SUITE_ENTERPRISE)
                text += v.dwMajorVersion == 5 && v.dwMinorVersion == 0 ? "Adv" : "Ent";
            else if (v.wSuiteMask & VER_SUITE_SMALLBUSINESS)
                text += "SB";
            text += "Svr";
            if (v.wProductType == VER_NT_DOMAIN_CONTROLLER) text += "DC";
        }
    }
    const std::string csd = plat::Utf16ToUtf8(v.szCSDVersion);
    if (StartsWith(csd, "Service Pack "))
        text += " SP" + csd.substr(13);
    else if (v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS && v.dwMinorVersion == 10 && StartsWith(csd, " A"))
        text += " SE";
    else if (v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS && v.dwMinorVersion == 0 &&
             (StartsWith(csd, " B") || StartsWith(csd, " C")))
        text += " OSR2";
    else
        text += csd;
    text += Format(" %u.%u.%u", static_cast<unsigned>(v.dwMajorVersion), static_cast<unsigned>(v.dwMinorVersion),
                   static_cast<unsigned>(v.dwBuildNumber & 0xFFFF));
    if (extended) text += Format(" %04X", static_cast<unsigned>(v.wSuiteMask));
    return text;
}

std::string DateText(std::int64_t unixSeconds)
{
    const auto t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    ::tzset();
    if (::localtime_r(&t, &local) == nullptr) return {};
    const long bias = -local.tm_gmtoff / 60;
    const long magnitude = bias < 0 ? -bias : bias;
    std::string text = Format("%02d/%02d/%04d %02d:%02d:%02d %s%02ld:%02ld", local.tm_mon + 1, local.tm_mday,
                              local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, bias > 0 ? "-" : "",
                              magnitude / 60, magnitude % 60);
    // Windows names the period only for a zone that has daylight time.
    if (::daylight != 0 && local.tm_zone != nullptr) text += std::string(" ") + local.tm_zone;
    return text;
}

std::string UpTimeText(std::int64_t boot, std::int64_t now)
{
    if (boot == 0) return {};
    const auto t = static_cast<std::time_t>(boot);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return {};
    const std::int64_t up = now > boot ? now - boot : 0;
    return Format("%02d/%02d/%04d %02d:%02d:%02d (%03lld:%02lld:%02lld:%02lld)", local.tm_mon + 1, local.tm_mday,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long long>(up / 86400), static_cast<long long>(up / 3600 % 24),
                  static_cast<long long>(up / 60 % 60), static_cast<long long>(up % 60));
}

std::string BatteryText(const SYSTEM_POWER_STATUS& s)
{
    if (s.BatteryFlag == BATTERY_FLAG_UNKNOWN || (s.BatteryFlag & BATTERY_FLAG_NO_BATTERY)) return {};
    std::string text;
    if (s.BatteryLifePercent <= 100) text += Format("%d%%", static_cast<int>(s.BatteryLifePercent));
    if (s.BatteryLifeTime != BATTERY_LIFE_UNKNOWN)
        text += Format(" (%02u:%02u:%02u)", static_cast<unsigned>(s.BatteryLifeTime / 3600),
                       static_cast<unsigned>(s.BatteryLifeTime / 60 % 60), static_cast<unsigned>(s.BatteryLifeTime % 60));
    if (s.BatteryFlag & BATTERY_FLAG_CHARGING) text += " [Charging]";
    if (s.BatteryFlag & BATTERY_FLAG_LOW) text += " (LOW)";
    if (s.BatteryFlag & BATTERY_FLAG_CRITICAL) text += " (CRITICAL)";
    if (s.ACLineStatus == AC_LINE_OFFLINE)
        text += ", Unplugged";
    else if (s.ACLineStatus == AC_LINE_ONLINE)
        text += ", AC Power";
    return text;
}

std::string SystemReportText(const plat::IClock& clock)
{
    std::string report = Banner();
    OSVERSIONINFOEX version;
    const std::string platform = plat::GetVersionEx(&version) ? PlatformText(version) : std::string("Windows");
    MEMORYSTATUSEX memory;
    if (!plat::GlobalMemoryStatusEx(&memory)) memory = MEMORYSTATUSEX{};
    const std::int64_t now = plat::UnixSecondsFromFileTime(clock.Now());
    report += "Platform: " + platform +
              Format("\nMemory : %d Mb Total, %d Mb Free\n", static_cast<int>(memory.ullTotalPhys >> 20),
                     static_cast<int>(memory.ullAvailPhys >> 20)) +
              "Date      : " + DateText(now) + "\n";
    std::int64_t boot = 0;
    if (!plat::GetSystemBootTime(&boot)) boot = 0;
    if (const std::string up = UpTimeText(boot, now); !up.empty()) report += "Up Since: " + up + "\n";

    const ScreenSaver saver = ScreenSaverSettings();
    const auto yesNo = [](bool b) { return b ? "Yes" : "No"; };
    report += Format("\nAvailable Power Options:\n    PowerOff = %s\n    Suspend = %s\n    Hibernate = %s\n"
                     "    LockStation = %s\n    Screen Saver = ",
                     yesNo(plat::IsPwrShutdownAllowed() != 0), yesNo(plat::IsPwrSuspendAllowed() != 0),
                     yesNo(plat::IsPwrHibernateAllowed() != 0), yesNo(true));
    // The name as it is, however long.
    report += saver.name + Format(" %s @%02d:%02d\n", saver.active ? "(On)" : "(Off)",
                                  static_cast<int>(saver.timeoutSeconds / 60),
                                  static_cast<int>(saver.timeoutSeconds % 60));
    SYSTEM_POWER_STATUS status;
    if (plat::GetSystemPowerStatus(&status)) {
        if (const std::string battery = BatteryText(status); !battery.empty())
            report += "    Battery = " + battery + "\n";
    }

    const std::string host = HostName();
    report += "\nNetwork Information:\n    Host Name = " + host + "\n";
    if (const std::string user = UserName(); !user.empty())
        report += "    Current User = " + (host.empty() ? user : host + "\\" + user) + "\n";
    report += NetworkBlock(host);

    report += "\nComponent Versions:\n";
    const auto line = [&](const char* name, const std::string& value) {
        if (!value.empty()) report += std::string("    ") + name + " = " + value + "\n";
    };
    line("Internet Explorer", FirstOf(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Internet Explorer", u"Version", u"IVer"));
    line("MDAC", FirstOf(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\DataAccess", u"FullInstallVer", u"Version"));
    line("SQL Server", FirstOf(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\MSSQLServer\\MSSQLServer\\CurrentVersion",
                               u"CSDVersion", u"CurrentVersion"));
    line("Kestrova Client", ClientVersion());
    return report;
}
