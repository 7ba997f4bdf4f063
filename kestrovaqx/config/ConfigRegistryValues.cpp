#include "kestrovaqx/config/ConfigRegistryValues.h"

#include <vector>

#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "common/RegistryHelpers.h"

namespace configvalues {

plat::RegKey OpenServiceKey(std::u16string_view keyPath, REGSAM access, bool create, LONG* error)
{
    plat::RegKey key;
    const LONG rc = create ? key.Create(HKEY_LOCAL_MACHINE, keyPath, access) : key.Open(HKEY_LOCAL_MACHINE, keyPath, access);
    if (error != nullptr) *error = rc;
    return key;
}

bool ReadBoundedString(HKEY key, std::u16string_view valueName, std::size_t maxChars, std::u16string& out)
{
    // Room for the characters and a terminating NUL, as the value's reader had.
    std::vector<BYTE> buffer((maxChars + 1) * sizeof(char16_t));
    DWORD type = REG_NONE;
    DWORD size = static_cast<DWORD>(buffer.size());
    if (plat::RegQueryValueEx(key, valueName, &type, buffer.data(), &size) != ERROR_SUCCESS || type != REG_SZ)
        return false;
    std::u16string text;
    for (DWORD i = 0; i + 1 < size; i += 2) {
        const char16_t c = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
        if (c == u'\0') break;
        text.push_back(c);
    }
    if (text.size() > maxChars) return false;
    out = std::move(text);
    return true;
}

} // namespace configvalues

namespace {

plat::RegKey OpenForWrite()
{
    LONG rc = ERROR_SUCCESS;
    plat::RegKey key = configvalues::OpenServiceKey(configvalues::kServiceKey, KEY_SET_VALUE, true, &rc);
    if (!key) ThrowOSError(QX_HERE, static_cast<std::uint32_t>(rc), u"Could not open the service key {0:%s}", configvalues::kServiceKey);
    return key;
}

} // namespace

bool ReadOverrideBrindleFlag()
{
    const plat::RegKey key = configvalues::OpenServiceKey(configvalues::kServiceKey, KEY_QUERY_VALUE, false);
    return key && GetRegistryBool(key, configvalues::kOverrideBrindle, false);
}

void WriteOverrideBrindleFlag(bool value)
{
    const plat::RegKey key = OpenForWrite();
    SetRegistryBool(key, configvalues::kOverrideBrindle, value);
}

std::u16string ReadPreKestrovaSchemeId()
{
    const plat::RegKey key = configvalues::OpenServiceKey(configvalues::kServiceKey, KEY_QUERY_VALUE, false);
    return key ? GetRegistryWSTR(key, configvalues::kPreKestrovaSchemeID, {}) : std::u16string();
}

void WritePreKestrovaSchemeId(const std::u16string& schemeId)
{
    const plat::RegKey key = OpenForWrite();
    SetRegistryWSTR(key, configvalues::kPreKestrovaSchemeID, schemeId);
}
