// CARemoveRegistry: settings that versions before 3 kept in the service key and
// that mean something else now are deleted once, when such a version is found.
#include <string>

#include "kestrovaqxcant/CustomActions.h"
#include "kestrovaqxcant/RegistryText.h"
#include "platform/base/Text.h"

namespace kestrovaqxcant {
namespace {

// "version" is read into a buffer of MAX_PATH (260) bytes, the size the action
// has always used; a longer value fails the read and nothing is removed.
constexpr std::size_t kMaxVersionBytes = 260;

struct OldSetting {
    std::u16string_view subKey;
    std::u16string_view value;
};
constexpr OldSetting kOldSettings[] = {
    {u"MonitorSettings", u"EnableArchive"},   {u"MonitorSettings", u"Enabled"},
    {u"MonitorSettings", u"SendLogsToServer"}, {u"MonitorSettings", u"EnableUserActivity"},
    {u"MonitorSettings", u"EnableHourlyDetail"}, {u"AppProtSettings", u"Enabled"},
    {u"Profile", u"Enabled"},
};

// Only a version that begins with a decimal major number below 3 ("2.1", "2");
// text that is no number is some other version's, whose settings stay.
bool IsBeforeVersion3(std::u16string_view version)
{
    const std::u16string_view major = version.substr(0, version.find(u'.'));
    if (major.empty() || major.size() > 9) return false;
    unsigned number = 0;
    for (const char16_t c : major) {
        if (c < u'0' || c > u'9') return false;
        number = number * 10 + static_cast<unsigned>(c - u'0');
    }
    return number < 3;
}

} // namespace

UINT CARemoveRegistry(InstallerSession& session)
{
    plat::RegKey service;
    if (service.Open(HKEY_LOCAL_MACHINE, kServiceKey, KEY_ALL_ACCESS) != ERROR_SUCCESS) return ERROR_SUCCESS;
    std::u16string version;
    if (ReadRegistryText(service, u"version", version, kMaxVersionBytes) != ERROR_SUCCESS ||
        !IsBeforeVersion3(version))
        return ERROR_SUCCESS;
    for (const OldSetting& setting : kOldSettings) {
        plat::RegKey key;
        if (key.Open(service, setting.subKey, KEY_ALL_ACCESS) != ERROR_SUCCESS) continue;
        if (plat::RegDeleteValue(key, setting.value) == ERROR_SUCCESS)
            session.Print("Removed %s\\%s of version %s\n", plat::Utf16ToUtf8(setting.subKey).c_str(),
                          plat::Utf16ToUtf8(setting.value).c_str(), plat::Utf16ToUtf8(version).c_str());
    }
    return ERROR_SUCCESS;
}

} // namespace kestrovaqxcant
