#include "vrexproperties/VrexPropertiesApp.h"

#include "common/IntlHelper/CultureHelper.h"
#include "common/LogLevels.h"
#include "common/LoggerManager.h"
#include "common/IntlHelper/WindowsLocaleTag.h"
#include "common/remoting/RemotingLogSink.h"
#include "platform/com/ClassTable.h"
#include "platform/registry/Registry.h"
#include "VrexPropertiesStrings.h"
#include "vrexproperties/PwrCfgShlExt.h"

namespace {

// The library's objects; a page made with PSP_USEREFPARENT counts itself here.
UINT g_objects = 0;

void OnLockServer(BOOL lock) { CVrexPropertiesApp::LockModule(lock != 0); }

LONG SetSz(HKEY key, std::u16string_view name, std::u16string_view text)
{
    std::u16string bytes(text);
    bytes.push_back(u'\0');
    return plat::RegSetValueEx(key, name, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                               static_cast<DWORD>(bytes.size() * sizeof(char16_t)));
}

std::u16string ClassKey() { return u"SOFTWARE\\Classes\\CLSID\\" + plat::GuidToString(CLSID_PwrCfgShlExt); }

// What the class factory's registration writes: the class with its server and
// ProgID, and the ProgID with its class. Its result is not looked at.
void UpdateRegistryAll(bool registering, const std::u16string& libraryPath)
{
    const std::u16string clsid = plat::GuidToString(CLSID_PwrCfgShlExt);
    const std::u16string progIdKey = std::u16string(u"SOFTWARE\\Classes\\") + kPwrCfgProgId;
    if (!registering) {
        plat::RegDeleteTree(HKEY_LOCAL_MACHINE, ClassKey());
        plat::RegDeleteKey(HKEY_LOCAL_MACHINE, ClassKey());
        plat::RegDeleteTree(HKEY_LOCAL_MACHINE, progIdKey);
        plat::RegDeleteKey(HKEY_LOCAL_MACHINE, progIdKey);
        return;
    }
    plat::RegKey key;
    if (key.Create(HKEY_LOCAL_MACHINE, ClassKey(), KEY_WRITE) == ERROR_SUCCESS) SetSz(key, u"", kPwrCfgProgId);
    if (key.Create(HKEY_LOCAL_MACHINE, ClassKey() + u"\\InProcServer32", KEY_WRITE) == ERROR_SUCCESS)
        SetSz(key, u"", libraryPath);
    if (key.Create(HKEY_LOCAL_MACHINE, ClassKey() + u"\\ProgID", KEY_WRITE) == ERROR_SUCCESS)
        SetSz(key, u"", kPwrCfgProgId);
    if (key.Create(HKEY_LOCAL_MACHINE, progIdKey + u"\\CLSID", KEY_WRITE) == ERROR_SUCCESS) SetSz(key, u"", clsid);
}

} // namespace

CVrexPropertiesApp& CVrexPropertiesApp::Get()
{
    static CVrexPropertiesApp app;
    return app;
}

bool CVrexPropertiesApp::InitInstance()
{
    std::call_once(m_initialized, [this] { SetUp(); });
    return true;
}

void CVrexPropertiesApp::SetUp()
{
    // Before the page's connection starts a thread that may log.
    qxlog::CreateLogLevels();
    // The page's own file in its user's log folder: the session agent of the same
    // user keeps its file to itself. Never watched: the page has no thread of its
    // own. Once per process, since the library stays loaded once loaded.
    CLoggerManager::InitInstance(ModuleKestrovaSession, false, {kVrexLogName, {}});
    InstallRemotingLogSink();
    CCultureHelper::InitInstance(KestrovaStrings_VrexProperties());
    const CWindowsLocaleTag* locale = CWindowsLocaleTag::GetUserDefaultTag();
    if (locale == nullptr) locale = CWindowsLocaleTag::GetEnglishUSTag();
    m_page = std::make_unique<CPwrCfgPropPage>(MakeRemoteVrexConnection(), *locale);
    // The library stays loaded while a sheet holds one of its pages.
    m_page->Description().dwFlags |= plat::gui::PSP_USEREFPARENT;
    m_page->Description().pcRefParent = &g_objects;
}

void CVrexPropertiesApp::ExitInstance() { m_page.reset(); }

void CVrexPropertiesApp::LockModule(bool lock)
{
    std::atomic_ref<UINT> count(g_objects);
    if (lock) count.fetch_add(1);
    else count.fetch_sub(1);
}

UINT CVrexPropertiesApp::ObjectCount() { return std::atomic_ref<UINT>(g_objects).load(); }

HRESULT CVrexPropertiesApp::GetClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_PwrCfgShlExt) return CLASS_E_CLASSNOTAVAILABLE;
    try {
        CComPtr<plat::CClassFactory<CPwrCfgShlExt, &OnLockServer>> factory =
            MakeComObject<plat::CClassFactory<CPwrCfgShlExt, &OnLockServer>>();
        return factory->QueryInterface(iid, object);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CVrexPropertiesApp::CanUnloadNow() { return ObjectCount() == 0 ? S_OK : S_FALSE; }

HRESULT CVrexPropertiesApp::RegisterServer(const std::u16string& libraryPath)
{
    UpdateRegistryAll(true, libraryPath);

    plat::RegKey approved;
    // A machine without the key gets it: a fresh state root has none.
    LONG e = approved.Create(HKEY_LOCAL_MACHINE, kApprovedKey, KEY_SET_VALUE);
    if (e == ERROR_SUCCESS) e = SetSz(approved, plat::GuidToString(CLSID_PwrCfgShlExt), kPwrCfgExtensionName);
    if (e != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(e));

    plat::RegKey handler;
    e = handler.Create(HKEY_LOCAL_MACHINE, std::u16string(kPowerHandlersKey) + u"\\KestrovaQX", KEY_SET_VALUE);
    if (e == ERROR_SUCCESS) e = SetSz(handler, u"", plat::GuidToString(CLSID_PwrCfgShlExt));
    if (e != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(e));

    plat::RegKey server;
    e = server.Open(HKEY_LOCAL_MACHINE, ClassKey() + u"\\InProcServer32", KEY_SET_VALUE);
    if (e == ERROR_SUCCESS) e = SetSz(server, u"ThreadingModel", u"Apartment");
    if (e != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(e));
    return S_OK;
}

HRESULT CVrexPropertiesApp::UnregisterServer()
{
    plat::RegKey approved;
    if (approved.Open(HKEY_LOCAL_MACHINE, kApprovedKey, KEY_SET_VALUE) == ERROR_SUCCESS)
        plat::RegDeleteValue(approved, plat::GuidToString(CLSID_PwrCfgShlExt));
    plat::RegDeleteKey(HKEY_LOCAL_MACHINE, std::u16string(kPowerHandlersKey) + u"\\KestrovaQX");
    UpdateRegistryAll(false, {});
    return S_OK;
}
