#include "platform/machine/ADSystemInfo.h"

#include <mutex>
#include <vector>

#include "platform/registry/Registry.h"

namespace plat {
namespace {

// A REG_SZ value of the key, up to its first NUL; false when missing, of another
// type or empty.
bool ReadMembership(std::u16string_view valueName, std::u16string& out)
{
    HKEY raw = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kADSystemInfoKey, 0, KEY_READ, &raw) != ERROR_SUCCESS) return false;
    RegKey key(raw);
    DWORD type = 0;
    std::vector<BYTE> data;
    if (RegQueryValueBytes(key.Get(), valueName, &type, &data) != ERROR_SUCCESS || type != REG_SZ) return false;
    out.clear();
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == u'\0') break;
        out.push_back(c);
    }
    return !out.empty();
}

class CADSystemInfo final : public CUnknownImpl<IADsADSystemInfo> {
public:
    HRESULT get_ComputerName(BSTR* name) override { return Answer(u"ComputerName", name); }
    HRESULT get_DomainShortName(BSTR* name) override
    {
        // A domain's short name only exists for a computer in that domain.
        std::u16string computer;
        if (name != nullptr && !ReadMembership(u"ComputerName", computer)) {
            *name = BSTR();
            return kNotInDomain;
        }
        return Answer(u"DomainShortName", name);
    }

private:
    static HRESULT Answer(std::u16string_view valueName, BSTR* name)
    {
        if (name == nullptr) return E_POINTER;
        std::u16string text;
        if (!ReadMembership(valueName, text)) {
            *name = BSTR();
            return kNotInDomain;
        }
        *name = BSTR(std::move(text));
        return S_OK;
    }
};

} // namespace

void RegisterADSystemInfoClass()
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (IsClassRegistered(CLSID_ADSystemInfo)) return;
    DWORD cookie = 0;
    CoRegisterClass(CLSID_ADSystemInfo, u"ADSystemInfo", MakeComObject<CClassFactory<CADSystemInfo>>().Get(), &cookie);
}

} // namespace plat
