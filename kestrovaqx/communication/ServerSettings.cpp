#include "kestrovaqx/communication/ServerSettings.h"

#include "common/RegistryHelpers.h"
#include "kestrovaqx/config/ConfigRegistryValues.h"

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
    const std::int32_t port = GetRegistryDWORD(serviceKey, configvalues::kServerPort, 0);
    return IsUsableServerPort(port) ? port : 0;
}

std::uint32_t ReadMaxReconnectInterval(HKEY serviceKey)
{
    return static_cast<std::uint32_t>(GetRegistryDWORD(serviceKey, configvalues::kMaxReconnectInterval,
                                                       static_cast<std::int32_t>(configvalues::kDefaultMaxReconnectSeconds)));
}
