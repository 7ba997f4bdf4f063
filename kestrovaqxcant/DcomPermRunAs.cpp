// CADcomPermRunAs: the session agent's COM server runs as the interactive user.
// Nothing reads the value on this system (the launcher always starts the agent as
// the session's user); it is kept for what the registry says of the agent.
#include <string>
#include <vector>

#include "kestrovaqxcant/CustomActions.h"
#include "platform/registry/Registry.h"

namespace kestrovaqxcant {

UINT CADcomPermRunAs(InstallerSession& session)
{
    std::u16string path = u"APPID\\";
    path += kAgentAppId;
    plat::RegKey key;
    if (key.Open(HKEY_CLASSES_ROOT, path, KEY_ALL_ACCESS) != ERROR_SUCCESS) {
        session.Print("Could not open AppID registry key");
        return 1;
    }
    static constexpr char16_t kValue[] = u"INTERACTIVE USER";
    std::vector<BYTE> bytes;
    for (const char16_t c : kValue) { // the terminating null included, as REG_SZ is stored
        bytes.push_back(static_cast<BYTE>(c));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    if (plat::RegSetValueEx(key, u"RunAs", REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())) != ERROR_SUCCESS) {
        session.Print("Could not set RunAs registry value");
        return 1;
    }
    return ERROR_SUCCESS;
}

} // namespace kestrovaqxcant
