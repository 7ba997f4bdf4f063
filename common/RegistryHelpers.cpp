#include "common/RegistryHelpers.h"

#include <vector>

#include "common/ErrorReporting.h"

std::int32_t GetRegistryDWORD(HKEY key, std::u16string_view valueName, std::int32_t defaultValue)
{
    BYTE data[4] = {0, 0, 0, 0};
    DWORD size = sizeof data;
    DWORD type = REG_NONE;
    // Fewer than 4 bytes would leave part of the number undefined: such a value
    // counts as unreadable, like one that is too large.
    if (plat::RegQueryValueEx(key, valueName, &type, data, &size) != ERROR_SUCCESS || type != REG_DWORD ||
        size != sizeof data)
        return defaultValue;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
                                     (static_cast<std::uint32_t>(data[2]) << 16) |
                                     (static_cast<std::uint32_t>(data[3]) << 24));
}

bool GetRegistryBool(HKEY key, std::u16string_view valueName, bool defaultValue)
{
    return GetRegistryDWORD(key, valueName, defaultValue ? 1 : 0) != 0;
}

std::u16string GetRegistryWSTR(HKEY key, std::u16string_view valueName, const std::u16string& defaultValue)
{
    DWORD type = REG_NONE;
    DWORD size = 0;
    if (plat::RegQueryValueEx(key, valueName, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ)
        return defaultValue;
    std::vector<BYTE> data(size);
    // The value may have changed since its size was asked (another process):
    // anything but a clean read of a REG_SZ gives the default.
    if (plat::RegQueryValueEx(key, valueName, &type, data.data(), &size) != ERROR_SUCCESS || type != REG_SZ)
        return defaultValue;
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        auto c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == u'\0') break;
        text.push_back(c);
    }
    return text;
}

void SetRegistryDWORD(HKEY key, std::u16string_view valueName, std::int32_t value)
{
    const auto v = static_cast<std::uint32_t>(value);
    const BYTE data[4] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                          static_cast<BYTE>(v >> 24)};
    LONG result = plat::RegSetValueEx(key, valueName, REG_DWORD, data, sizeof data);
    ThrowOSErrorA(QX_HERE, static_cast<std::uint32_t>(result), "RegSetValueEx");
}

void SetRegistryWSTR(HKEY key, std::u16string_view valueName, std::u16string_view value)
{
    std::vector<BYTE> data;
    data.reserve((value.size() + 1) * 2);
    for (char16_t c : value) {
        data.push_back(static_cast<BYTE>(c & 0xFF));
        data.push_back(static_cast<BYTE>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    LONG result = plat::RegSetValueEx(key, valueName, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
    ThrowOSErrorA(QX_HERE, static_cast<std::uint32_t>(result), "RegSetValueExW");
}

void SetRegistryBool(HKEY key, std::u16string_view valueName, bool value)
{
    SetRegistryDWORD(key, valueName, value ? 1 : 0);
}

plat::RegKey OpenKestrovaQXRegistryKey(REGSAM access)
{
    plat::RegKey key;
    LONG result = key.Create(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX", access);
    ThrowOSErrorA(QX_HERE, static_cast<std::uint32_t>(result), "RegCreateKeyEx");
    return key;
}
