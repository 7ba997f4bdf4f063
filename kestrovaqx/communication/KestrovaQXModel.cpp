#include "kestrovaqx/communication/KestrovaQXModel.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "common/Impersonation.h"
#include "common/WindowsVersion.h"
#include "kestrovaqx/communication/FormatToBuffer.h"
#include "kestrovaqx/communication/MacAddressList.h"
#include "pelluvin/Pelluvin.h"
#include "pelluvin/messages/PlatformDescription.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/machine/Machine.h"
#include "platform/osversion/OsVersion.h"
#include "platform/registry/Registry.h"

namespace {

// Each value is read into a buffer of this many bytes; a larger one counts as
// unreadable.
constexpr DWORD kValueBufferBytes = 2048;

// A text value up to its first NUL (for REG_MULTI_SZ its first string).
std::optional<std::u16string> ReadText(HKEY key, std::u16string_view name, LONG* error)
{
    BYTE data[kValueBufferBytes];
    DWORD type = 0, size = sizeof data;
    *error = plat::RegQueryValueEx(key, name, &type, data, &size);
    if (*error != ERROR_SUCCESS) return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) {
        *error = ERROR_INVALID_DATA;
        return std::nullopt;
    }
    std::u16string text;
    for (DWORD i = 0; i + 1 < size; i += 2) {
        const auto c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == u'\0') break;
        text.push_back(c);
    }
    return text;
}

std::optional<DWORD> ReadDword(HKEY key, std::u16string_view name, LONG* error)
{
    BYTE data[4];
    DWORD type = 0, size = sizeof data;
    *error = plat::RegQueryValueEx(key, name, &type, data, &size);
    if (*error != ERROR_SUCCESS) return std::nullopt;
    if (type != REG_DWORD || size != 4) {
        *error = ERROR_INVALID_DATA;
        return std::nullopt;
    }
    return static_cast<DWORD>(data[0] | (data[1] << 8) | (data[2] << 16)) | (static_cast<DWORD>(data[3]) << 24);
}

} // namespace

void CKestrovaQXModel::SendClientConnect(PlatformDescription* platform)
{
    if (!platform) return;
    // The simulated machine's hardware keys, as Windows has them from its start.
    if (LONG e = plat::SeedHardwareDescription(); e != ERROR_SUCCESS)
        Log(qxlog::Debug(), u"CKestrovaQXModel::SendClientConnect -> hardware description not seeded, error={0:%d}", e);

    // 1. The version's name; its code is not used.
    std::u16string versionName;
    {
        std::vector<char16_t> buffer(kFormatBufferUnits, u'\0');
        std::int32_t code = 0;
        if (GetWindowsVersionString(buffer.data(), buffer.size(), &code))
            versionName.assign(buffer.data());
        else
            Log(qxlog::Debug(), u"CKestrovaQXModel::SendClientConnect -> no Windows version name");
    }
    Log(qxlog::Debug(), u"CKestrovaQXModel::SendClientConnect -> got platform info");

    // 2. The version's numbers.
    std::u16string versionNumbers;
    OSVERSIONINFOEX version;
    if (plat::GetVersionEx(&version)) {
        versionNumbers = FormatToBuffer(u"{0:%d}.{1:%02d}.{2:%04d}", static_cast<std::int32_t>(version.dwMajorVersion),
                                        static_cast<std::int32_t>(version.dwMinorVersion),
                                        static_cast<std::int32_t>(version.dwBuildNumber));
    } else {
        Log(qxlog::Debug(), u"CKestrovaQXModel::SendClientConnect -> no Windows version, error={0:%d}",
            plat::GetLastError());
    }
    Log(qxlog::Debug(), u"CKestrovaQXModel::SendClientConnect -> got OS version info");

    // 3. The DNS name and address.
    std::u16string dnsName = u"UNKNOWN", ipAddress = u"UNKNOWN";
    {
        std::vector<char16_t> name(kFormatBufferUnits, u'\0'), address(kFormatBufferUnits, u'\0');
        if (CSGetMyNameAndIP(name.data(), static_cast<int>(name.size()), address.data(),
                             static_cast<int>(address.size())) == CS_SUCCESS) {
            dnsName.assign(name.data());
            ipAddress.assign(address.data());
        }
    }
    Log(qxlog::Debug(), u"CKestrovaQXModel::SendClientConnect -> got IP and computer DNS name info");

    // 4. The processor: identifier, vendor and speed, each when it can be read.
    std::u16string processor;
    {
        plat::RegKey key;
        LONG error = key.Open(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", KEY_READ);
        if (error == ERROR_SUCCESS) {
            const auto identifier = ReadText(key, u"Identifier", &error);
            if (identifier) processor += *identifier;
            const auto vendor = ReadText(key, u"VendorIdentifier", &error);
            if (vendor) {
                if (identifier) processor += u' ';
                processor += *vendor;
            }
            if (const auto mhz = ReadDword(key, u"~MHz", &error)) {
                if (identifier && !vendor) processor += u' ';
                processor += FormatToBuffer(u"~{0:%d} Mhz", static_cast<std::int32_t>(*mhz));
            }
        } else {
            Log(qxlog::Debug(), u"CKestrovaQXModel::SendClientConnect -> no processor key, error={0:%d}", error);
        }
    }
    Log(qxlog::Debug(), u"CKestrovaQXModel::SendClientConnect -> got processor info");

    // 5. The BIOS version and date.
    std::u16string bios;
    {
        plat::RegKey key;
        LONG error = key.Open(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System", KEY_READ);
        if (error == ERROR_SUCCESS) {
            const auto biosVersion = ReadText(key, u"SystemBiosVersion", &error);
            if (biosVersion) bios += *biosVersion;
            if (const auto date = ReadText(key, u"SystemBiosDate", &error)) {
                if (biosVersion) bios += u", ";
                bios += *date;
            }
        } else {
            Log(qxlog::Debug(), u"CKestrovaQXModel::SendClientConnect -> no system key, error={0:%d}", error);
        }
    }
    Log(qxlog::Debug(), u"CKestrovaQXModel::SendClientConnect -> got bios info");

    // 6. Physical memory in kilobytes.
    std::u16string memory;
    MEMORYSTATUSEX status;
    if (plat::GlobalMemoryStatusEx(&status)) {
        memory = FormatToBuffer(u"{0:%I64d}Kb", static_cast<std::int64_t>(status.ullTotalPhys / 1024));
    } else {
        Log(qxlog::Debug(), u"CKestrovaQXModel::SendClientConnect -> no memory size, error={0:%d}",
            plat::GetLastError());
    }
    Log(qxlog::Debug(), u"CKestrovaQXModel::SendClientConnect -> got memory info");

    // 7. The first Ethernet address, once per process.
    const std::u16string mac = plat::AnsiToUtf16(GetPlatformMacText());
    Log(qxlog::Debug(), u"CKestrovaQXModel::SendClientConnect -> got MAC info");

    // 8. The computer's name and the comment of its own network resource.
    std::u16string computerName, description;
    {
        std::vector<char16_t> buffer(kFormatBufferUnits, u'\0');
        DWORD size = static_cast<DWORD>(buffer.size());
        if (plat::GetComputerName(buffer.data(), &size)) {
            computerName.assign(buffer.data(), size);
            std::u16string comment;
            if (plat::WNetGetResourceComment(u"\\\\" + computerName, &comment) == ERROR_SUCCESS) description = comment;
        } else {
            Log(qxlog::Debug(), u"CKestrovaQXModel::SendClientConnect -> no computer name, error={0:%d}",
                plat::GetLastError());
        }
    }
    Log(qxlog::Debug(), u"CKestrovaQXModel::SendClientConnect -> got description info: {0:%s}", description);

    // 9. The user at the console.
    const std::u16string user = CImpersonation::GetInstance().GetLoginUser();

    // 10. Each value cut to its field.
    platform->Clear();
    platform->Set(PlatformDescription::ComputerName, computerName);
    platform->Set(PlatformDescription::Description, description);
    platform->Set(PlatformDescription::UserName, user);
    platform->Set(PlatformDescription::DnsName, dnsName);
    platform->Set(PlatformDescription::IpAddress, ipAddress);
    platform->Set(PlatformDescription::MacAddress, mac);
    platform->Set(PlatformDescription::WindowsVersionName, versionName);
    platform->Set(PlatformDescription::Bios, bios);
    platform->Set(PlatformDescription::Processor, processor);
    platform->Set(PlatformDescription::WindowsVersionNumbers, versionNumbers);
    platform->Set(PlatformDescription::PhysicalMemory, memory);
}
