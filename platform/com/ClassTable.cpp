#include "platform/com/ClassTable.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/base/Text.h"
#include "platform/com/Apartment.h"

namespace plat {

namespace {

struct ClassEntry {
    DWORD cookie;
    CLSID clsid;
    std::u16string progId;
    CComPtr<IClassFactory> factory;
};

struct ClassTable {
    std::mutex mutex;
    std::vector<ClassEntry> entries;
    DWORD nextCookie = 1;
};

ClassTable& Table()
{
    static ClassTable table;
    return table;
}

std::atomic<RemoteActivator> g_remoteActivator{nullptr};

} // namespace

void SetRemoteActivator(RemoteActivator activator) noexcept
{
    g_remoteActivator.store(activator);
}

HRESULT CoRegisterClass(REFCLSID clsid, std::u16string_view progId, IClassFactory* factory, DWORD* cookie)
{
    if (cookie == nullptr) return E_POINTER;
    *cookie = 0;
    ClassTable& table = Table();
    std::lock_guard lock(table.mutex);
    for (const ClassEntry& e : table.entries) {
        if (e.clsid == clsid || (!progId.empty() && EqualsNoCase(e.progId, progId))) return CO_E_OBJISREG;
    }
    table.entries.push_back(ClassEntry{table.nextCookie, clsid, std::u16string(progId), CComPtr<IClassFactory>(factory)});
    *cookie = table.nextCookie++;
    return S_OK;
}

HRESULT CoRevokeClass(DWORD cookie)
{
    CComPtr<IClassFactory> released; // released after the lock is dropped
    ClassTable& table = Table();
    std::lock_guard lock(table.mutex);
    for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
        if (it->cookie == cookie) {
            released = std::move(it->factory);
            table.entries.erase(it);
            return S_OK;
        }
    }
    return CO_E_OBJNOTREG;
}

bool IsClassRegistered(REFCLSID clsid)
{
    ClassTable& table = Table();
    std::lock_guard lock(table.mutex);
    for (const ClassEntry& e : table.entries) {
        if (e.clsid == clsid) return true;
    }
    return false;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD, void*, REFIID iid, void** object)
{
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (CurrentApartment() == ApartmentKind::None) return CO_E_NOTINITIALIZED;
    CComPtr<IClassFactory> factory;
    {
        ClassTable& table = Table();
        std::lock_guard lock(table.mutex);
        bool found = false;
        for (const ClassEntry& e : table.entries) {
            if (e.clsid == clsid) {
                factory = e.factory;
                found = true;
                break;
            }
        }
        if (!found) return REGDB_E_CLASSNOTREG;
    }
    if (!factory) return CLASS_E_CLASSNOTAVAILABLE;
    return factory->QueryInterface(iid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID iid, void** object)
{
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    CComPtr<IClassFactory> factory;
    HRESULT hr = CoGetClassObject(clsid, clsctx, nullptr, IClassFactory::kIID, factory.ReceiveVoid());
    if (hr == REGDB_E_CLASSNOTREG && (clsctx & CLSCTX_LOCAL_SERVER) != 0 && outer == nullptr) {
        if (const RemoteActivator remote = g_remoteActivator.load()) return remote(clsid, iid, object);
    }
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(outer, iid, object);
    if (FAILED(hr)) *object = nullptr;
    return hr;
}

HRESULT CLSIDFromProgID(std::u16string_view progId, CLSID* clsid)
{
    if (clsid == nullptr) return E_POINTER;
    ClassTable& table = Table();
    std::lock_guard lock(table.mutex);
    for (const ClassEntry& e : table.entries) {
        if (!e.progId.empty() && EqualsNoCase(e.progId, progId)) {
            *clsid = e.clsid;
            return S_OK;
        }
    }
    return CO_E_CLASSSTRING;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, std::u16string* progId)
{
    if (progId == nullptr) return E_POINTER;
    ClassTable& table = Table();
    std::lock_guard lock(table.mutex);
    for (const ClassEntry& e : table.entries) {
        if (e.clsid == clsid && !e.progId.empty()) {
            *progId = e.progId;
            return S_OK;
        }
    }
    return REGDB_E_CLASSNOTREG;
}

} // namespace plat
