#include "common/ServerRegistration.h"

#include <vector>

#include "common/RegistryHelpers.h"
#include "platform/com/Guid.h"

LONG SetClassesRootString(std::u16string_view key, std::u16string_view valueName, std::u16string_view value)
{
    plat::RegKey opened;
    if (LONG rc = opened.Create(HKEY_CLASSES_ROOT, key, KEY_READ | KEY_WRITE)) return rc;
    try {
        SetRegistryWSTR(opened, valueName, value);
    } catch (const COSException& e) {
        return static_cast<LONG>(e.GetCode());
    }
    return ERROR_SUCCESS;
}

HRESULT RegisterLocalServerClass(const LocalServerClass& served, std::u16string_view appId,
                                 std::u16string_view programPath, bool programmable,
                                 const std::optional<GUID>& typeLib)
{
    const std::u16string clsid = plat::GuidToString(served.clsid);
    const std::u16string clsidKey = u"CLSID\\" + clsid;
    plat::RegDeleteTree(HKEY_CLASSES_ROOT, clsidKey);
    struct Value {
        std::u16string key, name, value;
    };
    std::vector<Value> values = {
        {served.progId, u"", served.description},
        {served.progId + u"\\CLSID", u"", clsid},
        {served.versionIndependent, u"", served.description},
        {served.versionIndependent + u"\\CLSID", u"", clsid},
        {served.versionIndependent + u"\\CurVer", u"", served.progId},
        {clsidKey, u"", served.description},
        {clsidKey, u"AppID", std::u16string(appId)},
        {clsidKey + u"\\ProgID", u"", served.progId},
        {clsidKey + u"\\VersionIndependentProgID", u"", served.versionIndependent},
    };
    if (programmable) values.push_back({clsidKey + u"\\Programmable", u"", u""});
    if (typeLib) values.push_back({clsidKey + u"\\TypeLib", u"", plat::GuidToString(*typeLib)});
    values.push_back({clsidKey + u"\\LocalServer32", u"", std::u16string(programPath)});
    for (const Value& v : values)
        if (LONG rc = SetClassesRootString(v.key, v.name, v.value)) return HRESULT_FROM_WIN32(rc);
    return S_OK;
}

void RemoveLocalServerClass(const LocalServerClass& served)
{
    plat::RegDeleteTree(HKEY_CLASSES_ROOT, u"CLSID\\" + plat::GuidToString(served.clsid));
    plat::RegDeleteTree(HKEY_CLASSES_ROOT, served.progId);
    plat::RegDeleteTree(HKEY_CLASSES_ROOT, served.versionIndependent);
}
