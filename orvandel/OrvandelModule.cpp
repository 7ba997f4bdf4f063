#include "orvandel/OrvandelModule.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <vector>

#include "common/QXLog.h"
#include "orvandel/Collections.h"
#include "orvandel/Input.h"
#include "orvandel/LogonSession.h"
#include "orvandel/Menu.h"
#include "orvandel/Process.h"
#include "orvandel/Window.h"
#include "orvandel/WindowCollection.h"
#include "platform/base/Text.h"
#include "platform/nls/Locale.h"
#include "platform/registry/Registry.h"

namespace orvandel {

namespace {

std::atomic<long> g_lockCount{0};

// A server lock keeps the module locked.
void LockServerModule(BOOL lock)
{
    if (lock) {
        LockModule();
    } else {
        UnlockModule();
    }
}

struct ClassEntry {
    const CLSID* clsid;
    const char16_t* name;
    // Whether the class's registration names the type library ("{}" otherwise),
    // and whether it carries the AppID value.
    bool typeLib;
    bool appId;
    CComPtr<IClassFactory> (*factory)();
};

template <class T>
CComPtr<IClassFactory> FactoryOf()
{
    return CComPtr<IClassFactory>(MakeComObject<plat::CClassFactory<T, &LockServerModule>>().Get());
}

const std::vector<ClassEntry>& Classes()
{
    static const std::vector<ClassEntry> classes = {
        {&CLSID_LogonSession, u"LogonSession", false, true, &FactoryOf<CLogonSession>},
        {&CLSID_OSProcess, u"OSProcess", false, true, &FactoryOf<COSProcess>},
        {&CLSID_ProcessCollection, u"ProcessCollection", false, true, &FactoryOf<CProcessCollection>},
        {&CLSID_EnumProcessCollection, u"EnumProcessCollection", true, true, &FactoryOf<CEnumProcessCollection>},
        {&CLSID_OSWindow, u"OSWindow", true, false, &FactoryOf<COSWindow>},
        {&CLSID_WindowCollection, u"WindowCollection", false, true, &FactoryOf<CWindowCollection>},
        {&CLSID_EnumWindowCollection, u"EnumWindowCollection", false, true, &FactoryOf<CEnumWindowCollection>},
        {&CLSID_OSMenu, u"OSMenu", false, true, &FactoryOf<COSMenu>},
        {&CLSID_EnumMenu, u"EnumMenu", true, true, &FactoryOf<CEnumMenu>},
        {&CLSID_OSMenuItem, u"OSMenuItem", false, true, &FactoryOf<COSMenuItem>},
        {&CLSID_Mouse, u"Mouse", false, true, &FactoryOf<CMouse>},
        {&CLSID_Keyboard, u"Keyboard", false, true, &FactoryOf<CKeyboard>},
    };
    return classes;
}

constexpr char16_t kAppIdName[] = u"Orvandel.DLL";
constexpr char16_t kTypeLibHelp[] = u"Orvandel 1.0 Type Library";

HRESULT FromRegistry(LONG rc) { return qxcom::HResultFromWin32Code(rc); }

// Writes a text value, creating the key on the way.
LONG SetText(std::u16string_view key, std::u16string_view valueName, std::u16string_view text)
{
    HKEY handle = nullptr;
    LONG rc = plat::RegCreateKeyEx(HKEY_CLASSES_ROOT, key, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &handle, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    std::u16string value(text);
    value.push_back(u'\0');
    std::vector<BYTE> bytes;
    bytes.reserve(value.size() * 2);
    for (char16_t c : value) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    rc = plat::RegSetValueEx(handle, valueName, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
    plat::RegCloseKey(handle);
    return rc;
}

LONG CreateKey(std::u16string_view key)
{
    HKEY handle = nullptr;
    const LONG rc =
        plat::RegCreateKeyEx(HKEY_CLASSES_ROOT, key, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &handle, nullptr);
    if (rc == ERROR_SUCCESS) plat::RegCloseKey(handle);
    return rc;
}

// A missing key is not a failure of unregistration.
LONG DeleteTree(std::u16string_view key)
{
    const LONG rc = plat::RegDeleteTree(HKEY_CLASSES_ROOT, key);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    const LONG gone = plat::RegDeleteKey(HKEY_CLASSES_ROOT, key);
    return gone == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : gone;
}

LONG RegisterClassKeys(const ClassEntry& c, const std::u16string& module, const std::u16string& appId)
{
    const std::u16string progId = std::u16string(u"Orvandel.") + c.name;
    const std::u16string versioned = progId + u".1";
    const std::u16string description = std::u16string(c.name) + u" Class";
    const std::u16string clsid = plat::GuidToString(*c.clsid);
    const std::u16string clsidKey = u"CLSID\\" + clsid;
    LONG rc = ERROR_SUCCESS;
    auto step = [&rc](LONG r) {
        if (rc == ERROR_SUCCESS) rc = r;
    };
    step(SetText(versioned, u"", description));
    step(SetText(versioned + u"\\CLSID", u"", clsid));
    step(SetText(progId, u"", description));
    step(SetText(progId + u"\\CLSID", u"", clsid));
    step(SetText(progId + u"\\CurVer", u"", versioned));
    if (rc != ERROR_SUCCESS) return rc;
    // The class's own key is written anew.
    step(DeleteTree(clsidKey));
    step(SetText(clsidKey, u"", description));
    step(SetText(clsidKey + u"\\ProgID", u"", versioned));
    step(SetText(clsidKey + u"\\VersionIndependentProgID", u"", progId));
    step(CreateKey(clsidKey + u"\\Programmable"));
    step(SetText(clsidKey + u"\\InprocServer32", u"", module));
    step(SetText(clsidKey + u"\\InprocServer32", u"ThreadingModel", u"Apartment"));
    if (c.appId) step(SetText(clsidKey, u"AppID", appId));
    step(SetText(clsidKey + u"\\TypeLib", u"", c.typeLib ? plat::GuidToString(LIBID_OrvandelLib) : u"{}"));
    return rc;
}

LONG UnregisterClassKeys(const ClassEntry& c)
{
    const std::u16string progId = std::u16string(u"Orvandel.") + c.name;
    LONG rc = DeleteTree(progId + u".1");
    if (LONG r = DeleteTree(progId); rc == ERROR_SUCCESS) rc = r;
    if (LONG r = DeleteTree(u"CLSID\\" + plat::GuidToString(*c.clsid)); rc == ERROR_SUCCESS) rc = r;
    return rc;
}

std::u16string TypeLibKey() { return u"TypeLib\\" + plat::GuidToString(LIBID_OrvandelLib); }

// The thread's locale is the system default's while the keys are written.
class CSystemLocaleScope {
public:
    CSystemLocaleScope() : m_saved(plat::GetThreadLocale()) { plat::SetThreadLocale(plat::GetSystemDefaultLCID()); }
    ~CSystemLocaleScope() { plat::SetThreadLocale(m_saved); }
    CSystemLocaleScope(const CSystemLocaleScope&) = delete;
    CSystemLocaleScope& operator=(const CSystemLocaleScope&) = delete;

private:
    LCID m_saved;
};

bool ReadClassKey(REFCLSID clsid)
{
    HKEY key = nullptr;
    if (plat::RegOpenKeyEx(HKEY_CLASSES_ROOT, u"CLSID\\" + plat::GuidToString(clsid), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return false;
    plat::RegCloseKey(key);
    return true;
}

// What the registry said of each class, kept until a change notification on
// HKEY_CLASSES_ROOT (armed before the keys are read, so no change is missed) or a
// hive of another state root says it may be stale. Without a notification every
// creation reads the key.
class CRegistrationCache {
public:
    ~CRegistrationCache()
    {
        if (m_watched) plat::RegCloseKey(m_watched);
        if (m_event >= 0) ::close(m_event);
    }
    // This process's own registration changes are known at once (the
    // notification of a change may come a little later).
    void Forget()
    {
        std::lock_guard lock(m_mutex);
        m_hive.clear();
    }
    bool Exists(REFCLSID clsid)
    {
        std::lock_guard lock(m_mutex);
        const std::string hive = plat::RegHivePath();
        if (hive != m_hive || Signalled()) Rearm(hive);
        if (!m_armed) return ReadClassKey(clsid);
        for (const auto& [known, exists] : m_known)
            if (known == clsid) return exists;
        const bool exists = ReadClassKey(clsid);
        m_known.emplace_back(clsid, exists);
        return exists;
    }

private:
    bool Signalled()
    {
        if (m_event < 0) return true;
        std::uint64_t count = 0;
        return ::read(m_event, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
    }
    void Rearm(const std::string& hive)
    {
        m_known.clear();
        m_armed = false;
        m_hive = hive;
        if (m_watched) plat::RegCloseKey(m_watched);
        m_watched = nullptr;
        if (m_event < 0) m_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_event < 0) return;
        if (plat::RegOpenKeyEx(HKEY_CLASSES_ROOT, u"", 0, KEY_NOTIFY, &m_watched) != ERROR_SUCCESS) {
            m_watched = nullptr;
            return;
        }
        m_armed = plat::RegNotifyChangeKeyValue(m_watched, true, REG_NOTIFY_CHANGE_NAME, m_event) == ERROR_SUCCESS;
    }

    std::mutex m_mutex;
    std::string m_hive;
    int m_event = -1;
    HKEY m_watched = nullptr;
    bool m_armed = false;
    std::vector<std::pair<CLSID, bool>> m_known;
};

// Never destroyed: creations may come until the process ends.
CRegistrationCache& RegistrationCache()
{
    static CRegistrationCache* const cache = new CRegistrationCache;
    return *cache;
}

bool ClassKeyExists(REFCLSID clsid) { return RegistrationCache().Exists(clsid); }

// The class-table entry of a class: makes objects only while the class is
// registered under HKEY_CLASSES_ROOT.
class CRegisteredFactory final : public CUnknownImpl<IClassFactory> {
public:
    CRegisteredFactory(const CLSID& clsid, CComPtr<IClassFactory> inner) : m_clsid(clsid), m_inner(std::move(inner)) {}
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!ClassKeyExists(m_clsid)) return REGDB_E_CLASSNOTREG;
        return m_inner->CreateInstance(outer, iid, object);
    }
    HRESULT LockServer(BOOL lock) override { return m_inner->LockServer(lock); }

private:
    const CLSID m_clsid;
    CComPtr<IClassFactory> m_inner;
};

} // namespace

long ModuleLockCount() noexcept { return g_lockCount.load(); }
void LockModule() noexcept { g_lockCount.fetch_add(1); }
void UnlockModule() noexcept { g_lockCount.fetch_sub(1); }

HRESULT CheckOwnObject(IUnknown* object, REFCLSID clsid, void** implementation)
{
    *implementation = nullptr;
    CComPtr<IOrvandelObject> own;
    if (object != nullptr) object->QueryInterface(IOrvandelObject::kIID, own.ReceiveVoid());
    void* impl = own ? own->ImplementationOf(clsid) : nullptr;
    if (impl == nullptr) {
        LogGlobal(qxlog::Error(), u"The object registered as {0:%s} is not one of this library's",
                  plat::GuidToString(clsid));
        return E_UNEXPECTED;
    }
    *implementation = impl;
    return S_OK;
}

std::u16string ModulePath()
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return plat::Utf8ToUtf16(std::string(path, static_cast<std::size_t>(n)));
}

} // namespace orvandel

using namespace orvandel;

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    for (const ClassEntry& c : Classes())
        if (*c.clsid == clsid) return c.factory()->QueryInterface(iid, object);
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT DllCanUnloadNow() { return ModuleLockCount() == 0 ? S_OK : S_FALSE; }

HRESULT DllRegisterServer()
{
    LONG rc = ERROR_SUCCESS;
    {
        CSystemLocaleScope locale;
        const std::u16string appId = plat::GuidToString(APPID_Orvandel);
        const std::u16string module = ModulePath();
        auto step = [&rc](LONG r) {
            if (rc == ERROR_SUCCESS) rc = r;
        };
        step(SetText(u"AppID\\" + appId, u"", u"Orvandel"));
        step(SetText(std::u16string(u"AppID\\") + kAppIdName, u"AppID", appId));
        for (const ClassEntry& c : Classes())
            if (rc == ERROR_SUCCESS) step(RegisterClassKeys(c, module, appId));
        const std::u16string lib = TypeLibKey() + u"\\1.0";
        step(SetText(lib, u"", kTypeLibHelp));
        step(SetText(lib + u"\\0\\win32", u"", module));
        step(SetText(lib + u"\\FLAGS", u"", u"0"));
        const std::u16string folder = module.substr(0, module.rfind(u'/') + 1);
        step(SetText(lib + u"\\HELPDIR", u"", folder));
    }
    RegistrationCache().Forget();
    return FromRegistry(rc);
}

HRESULT DllUnregisterServer()
{
    LONG rc = ERROR_SUCCESS;
    {
        CSystemLocaleScope locale;
        auto step = [&rc](LONG r) {
            if (rc == ERROR_SUCCESS) rc = r;
        };
        for (const ClassEntry& c : Classes()) step(UnregisterClassKeys(c));
        step(DeleteTree(TypeLibKey()));
        step(DeleteTree(u"AppID\\" + plat::GuidToString(APPID_Orvandel)));
        step(DeleteTree(std::u16string(u"AppID\\") + kAppIdName));
    }
    RegistrationCache().Forget();
    return FromRegistry(rc);
}

namespace {
std::mutex g_tableMutex;
bool g_registered = false;
std::vector<DWORD> g_cookies;
} // namespace

HRESULT RegisterOrvandelClasses()
{
    std::lock_guard lock(g_tableMutex);
    if (g_registered) return S_OK;
    // The keyboard types through the script host's shell class.
    if (const HRESULT hr = plat::window::RegisterShellClass(); FAILED(hr)) return hr;
    for (const ClassEntry& c : Classes()) {
        DWORD cookie = 0;
        CComPtr<IClassFactory> factory(MakeComObject<CRegisteredFactory>(*c.clsid, c.factory()).Get());
        const HRESULT hr =
            plat::CoRegisterClass(*c.clsid, std::u16string(u"Orvandel.") + c.name, factory.Get(), &cookie);
        // Another registration of the class (a test's) stands.
        if (FAILED(hr) && hr != CO_E_OBJISREG) return hr;
        if (SUCCEEDED(hr)) g_cookies.push_back(cookie);
    }
    g_registered = true;
    return S_OK;
}

void RevokeOrvandelClasses()
{
    std::lock_guard lock(g_tableMutex);
    for (const DWORD cookie : g_cookies) plat::CoRevokeClass(cookie);
    g_cookies.clear();
    g_registered = false;
}

HRESULT OrvandelCLSIDFromProgID(std::u16string_view progId, CLSID* clsid)
{
    if (clsid == nullptr) return E_POINTER;
    *clsid = GUID_NULL;
    HKEY key = nullptr;
    LONG rc = plat::RegOpenKeyEx(HKEY_CLASSES_ROOT, std::u16string(progId) + u"\\CLSID", 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) return CO_E_CLASSSTRING;
    std::vector<BYTE> data;
    DWORD type = 0;
    rc = plat::RegQueryValueBytes(key, u"", &type, &data);
    plat::RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return CO_E_CLASSSTRING;
    std::u16string text;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == u'\0') break;
        text.push_back(c);
    }
    return SUCCEEDED(plat::CLSIDFromString(text, clsid)) ? S_OK : CO_E_CLASSSTRING;
}
