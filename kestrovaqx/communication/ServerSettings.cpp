#include "kestrovaqx/communication/ServerSettings.h"

#include "kestrovaqx/config/ConfigRegistryValues.h"

namespace {

std::optional<DWORD> ReadDword(HKEY key, std::u16string_view name)
{
    BYTE data[4] = {};
    DWORD type = 0, size = sizeof data;
    if (!key || plat::RegQueryValueEx(key, name, &type, data, &size) != ERROR_SUCCESS || type != REG_DWORD ||
        size != sizeof data)
        return std::nullopt;
    return static_cast<DWORD>(data[0] | (data[1] << 8) | (data[2] << 16)) | (static_cast<DWORD>(data[3]) << 24);
}

} // namespace

std::optional<std::vector<ServerEntry>> ReadServerList(HKEY serviceKey)
{
    if (!serviceKey) return std::nullopt;
    std::vector<BYTE> buffer(configvalues::kMaxServerListBytes, 0);
    DWORD type = 0, size = static_cast<DWORD>(buffer.size());
    if (plat::RegQueryValueEx(serviceKey, configvalues::kServerList, &type, buffer.data(), &size) != ERROR_SUCCESS ||
        type != REG_MULTI_SZ)
        return std::nullopt;
    buffer.resize(size);
    return ParseServerList(buffer);
}

std::u16string ReadServerName(HKEY serviceKey)
{
    std::u16string name;
    if (!serviceKey || !configvalues::ReadBoundedString(serviceKey, configvalues::kServerName,
                                                        configvalues::kMaxServerNameChars, name))
        return {};
    return name;
}

std::int32_t ReadServerPort(HKEY serviceKey)
{
    const auto port = ReadDword(serviceKey, configvalues::kServerPort);
    return port && IsUsableServerPort(*port) ? static_cast<std::int32_t>(*port) : 0;
}

std::uint32_t ReadMaxReconnectInterval(HKEY serviceKey)
{
    return ReadDword(serviceKey, configvalues::kMaxReconnectInterval).value_or(configvalues::kDefaultMaxReconnectSeconds);
}
