#include "kestrovaqxcant/RegistryText.h"

#include <vector>

#include "kestrovaqxcant/CustomActions.h"
#include "platform/base/Text.h"

namespace kestrovaqxcant {

LONG ReadRegistryText(HKEY key, std::u16string_view valueName, std::u16string& text, std::size_t maxBytes)
{
    DWORD type = 0;
    std::vector<BYTE> bytes;
    if (LONG result = plat::RegQueryValueBytes(key, valueName, &type, &bytes); result != ERROR_SUCCESS) return result;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
    if (bytes.size() > maxBytes) return ERROR_MORE_DATA;
    text.clear();
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return ERROR_SUCCESS;
}

std::string ServiceKeyText(std::u16string_view valueName)
{
    plat::RegKey key;
    std::u16string text;
    if (key.Open(HKEY_LOCAL_MACHINE, kServiceKey, KEY_READ) != ERROR_SUCCESS ||
        ReadRegistryText(key, valueName, text, 4096) != ERROR_SUCCESS)
        return {};
    return plat::Utf16ToUtf8(text);
}

} // namespace kestrovaqxcant
