#include "common/RegistryHelpers.h"

#include <vector>

#include "common/ErrorReporting.h"

namespace {

constexpr std::u16string_view kKestrovaQXKeyPath = u"Software\\Quorlan\\KestrovaQX";

} // namespace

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

void SetRegistryBinary(HKEY key, std::u16string_view valueName, const CByteBuffer& data)
{
    // An empty buffer has no block; it still writes an empty value.
    static const std::uint8_t none = 0;
    SetRegistryBinary(key, valueName, data.Data() ? data.Data() : &none, data.Size());
}

void SetRegistryBinary(HKEY key, std::u16string_view valueName, const std::uint8_t* data, std::uint64_t count)
{
    if (data == nullptr) ThrowSanityFailureA(QX_HERE, "A NULL pointer was passed to SetRegistryBinary.");
    if (count > 0xFFFFFFFFull) ThrowSanityFailure(QX_HERE, u"{0:%I64u} bytes do not fit a registry value", count);
    LONG result = plat::RegSetValueEx(key, valueName, REG_BINARY, data, static_cast<DWORD>(count));
    ThrowOSErrorA(QX_HERE, static_cast<std::uint32_t>(result), "RegSetValueExW");
}

void SetRegistryWSTRList(HKEY key, std::u16string_view valueName, const std::vector<std::u16string>& texts)
{
    std::vector<BYTE> data;
    auto put = [&data](char16_t c) {
        data.push_back(static_cast<BYTE>(c & 0xFF));
        data.push_back(static_cast<BYTE>(c >> 8));
    };
    for (const std::u16string& text : texts) {
        if (text.find(u'\0') != std::u16string::npos)
            ThrowSanityFailure(QX_HERE, u"A text of the list for {0:%s} holds a NUL", valueName);
        for (char16_t c : text) put(c);
        put(u'\0');
    }
    put(u'\0');
    LONG result = plat::RegSetValueEx(key, valueName, REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size()));
    ThrowOSErrorA(QX_HERE, static_cast<std::uint32_t>(result), "RegSetValueExW");
}

void DeleteRegistryValue(HKEY key, std::u16string_view valueName)
{
    LONG result = plat::RegDeleteValue(key, valueName);
    ThrowOSErrorA(QX_HERE, static_cast<std::uint32_t>(result), "RegDeleteValue");
}

bool GetRegistryBinary(HKEY key, std::u16string_view valueName, CByteBuffer& data)
{
    data.Free();
    DWORD type = REG_NONE;
    DWORD size = 0;
    LONG result = plat::RegQueryValueEx(key, valueName, &type, nullptr, &size);
    if (result == ERROR_FILE_NOT_FOUND) return false;
    if (result != ERROR_SUCCESS) ThrowOSError(QX_HERE, static_cast<std::uint32_t>(result), u"RegQueryValueEx failed.");
    if (type != REG_BINARY)
        ThrowSanityFailure(QX_HERE, u"The registry value at {0:%s} is not of type binary.", valueName);
    data.Allocate(size);
    // Another process may change the value between the two reads: a value that
    // grew fails with ERROR_MORE_DATA, one that changed type is refused.
    BYTE none = 0;
    result = plat::RegQueryValueEx(key, valueName, &type, size ? data.Data() : &none, &size);
    if (result != ERROR_SUCCESS) {
        data.Free();
        ThrowOSError(QX_HERE, static_cast<std::uint32_t>(result), u"RegQueryValueEx failed.");
    }
    if (type != REG_BINARY) {
        data.Free();
        ThrowSanityFailure(QX_HERE, u"The registry value at {0:%s} is not of type binary.", valueName);
    }
    if (size < data.Size()) {
        CByteBuffer shorter;
        shorter.Allocate(size);
        for (DWORD i = 0; i < size; ++i) shorter.Data()[i] = data.Data()[i];
        data = std::move(shorter);
    }
    return true;
}

plat::RegKey OpenKestrovaQXRegistryKey(REGSAM access)
{
    plat::RegKey key;
    LONG result = key.Create(HKEY_LOCAL_MACHINE, kKestrovaQXKeyPath, access);
    ThrowOSErrorA(QX_HERE, static_cast<std::uint32_t>(result), "RegCreateKeyEx");
    return key;
}

LONG OpenKestrovaQXRegistryKeyToRead(plat::RegKey& key)
{
    return key.Open(HKEY_LOCAL_MACHINE, kKestrovaQXKeyPath, KEY_READ);
}
