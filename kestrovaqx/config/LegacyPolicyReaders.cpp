#include "kestrovaqx/config/LegacyPolicyReaders.h"

#include <string>
#include <string_view>

#include "common/RegistryHelpers.h"
#include "kestrovaqx/config/XmlConfigParseState.h"

namespace {

// The document held in the value, parsed whole; nothing when there is none.
std::optional<CClientConfig> ReadDocument(HKEY serviceKey, std::u16string_view subKey, std::u16string_view valueName)
{
    HKEY opened = nullptr;
    if (plat::RegOpenKeyEx(serviceKey, subKey, 0, KEY_READ, &opened) != ERROR_SUCCESS) return std::nullopt;
    const plat::RegKey key(opened);
    const std::u16string document = GetRegistryWSTR(key, valueName, std::u16string());
    if (document.empty()) return std::nullopt;
    CClientConfig config;
    CXmlConfigParseState state(config);
    state.Parse(std::u16string_view(document));
    return config;
}

} // namespace

std::optional<CProfileSettings> ReadProfileSettingsFromRegistry(HKEY serviceKey)
{
    CTraceScope trace(u"ReadProfileSettingsFromRegistry");
    auto config = ReadDocument(serviceKey, u"Profile", u"BrindleXML");
    if (!config || !config->Profile) return std::nullopt;
    return std::move(config->Profile);
}

std::optional<CAppProtSettings> ReadAppProtSettingsFromRegistry(HKEY serviceKey)
{
    CTraceScope trace(u"ReadAppProtSettingsFromRegistry");
    auto config = ReadDocument(serviceKey, u"AppProtSettings", u"PolicyXML");
    if (!config || !config->AppProtection) return std::nullopt;
    return std::move(config->AppProtection);
}
