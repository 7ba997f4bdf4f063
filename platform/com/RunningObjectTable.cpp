#include "platform/com/RunningObjectTable.h"

#include <map>
#include <mutex>

namespace plat {
namespace {

struct RunningObject {
    CLSID clsid;
    IUnknown* object; // a reference of its own when strong
    bool strong;
};

struct RunningObjects {
    std::mutex mutex;
    std::map<DWORD, RunningObject> entries; // by cookie, so the first published comes first
    DWORD nextCookie = 1;
};

RunningObjects& TheRunningObjects()
{
    static RunningObjects table;
    return table;
}

} // namespace

HRESULT RegisterActiveObject(IUnknown* object, REFCLSID clsid, DWORD flags, DWORD* cookie)
{
    if (cookie == nullptr) return E_POINTER;
    *cookie = 0;
    if (object == nullptr || (flags & ~ACTIVEOBJECT_WEAK) != 0) return E_INVALIDARG;
    const bool strong = (flags & ACTIVEOBJECT_WEAK) == 0;
    RunningObjects& table = TheRunningObjects();
    std::lock_guard lock(table.mutex);
    bool already = false;
    for (const auto& [_, entry] : table.entries) already = already || entry.clsid == clsid;
    // Cookie 0 is never handed out: it is what a failed call leaves.
    DWORD next = table.nextCookie;
    while (next == 0 || table.entries.contains(next)) ++next;
    table.nextCookie = next + 1;
    if (strong) object->AddRef();
    table.entries.emplace(next, RunningObject{clsid, object, strong});
    *cookie = next;
    return already ? MK_S_MONIKERALREADYREGISTERED : S_OK;
}

HRESULT RevokeActiveObject(DWORD cookie, void*)
{
    RunningObject removed{};
    {
        RunningObjects& table = TheRunningObjects();
        std::lock_guard lock(table.mutex);
        const auto found = table.entries.find(cookie);
        if (found == table.entries.end()) return E_INVALIDARG;
        removed = found->second;
        table.entries.erase(found);
    }
    // Released outside the table's lock: the object's destructor may call in.
    if (removed.strong) removed.object->Release();
    return S_OK;
}

HRESULT GetActiveObject(REFCLSID clsid, void*, IUnknown** object)
{
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    RunningObjects& table = TheRunningObjects();
    std::lock_guard lock(table.mutex);
    for (const auto& [_, entry] : table.entries) {
        if (entry.clsid == clsid) {
            entry.object->AddRef();
            *object = entry.object;
            return S_OK;
        }
    }
    return MK_E_UNAVAILABLE;
}

} // namespace plat
