#pragma once
// The class table: which CLSIDs (and ProgIDs) exist in this process and which
// factory makes their objects. A library registers its classes once at start-up; a
// class may be registered without a factory (known, but no server can make it), and
// creating it then fails with CLASS_E_CLASSNOTAVAILABLE.
#include <string>
#include <string_view>

#include "platform/com/HResult.h"
#include "platform/com/Unknown.h"

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

inline constexpr HRESULT CO_E_OBJISREG = static_cast<HRESULT>(0x800401FBu);
inline constexpr HRESULT CO_E_OBJNOTREG = static_cast<HRESULT>(0x800401FCu);

struct IClassFactory : IUnknown {
    static constexpr IID kIID = MakeGuid("00000001-0000-0000-C000-000000000046");
    using Base = IUnknown;
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;
};

namespace plat {

// Registers a class; progId may be empty, factory may be null. CO_E_OBJISREG when
// the CLSID or the ProgID is registered already. The cookie revokes it.
HRESULT CoRegisterClass(REFCLSID clsid, std::u16string_view progId, IClassFactory* factory, DWORD* cookie);
// CO_E_OBJNOTREG for an unknown cookie.
HRESULT CoRevokeClass(DWORD cookie);
// True when the CLSID is registered (with or without a factory).
bool IsClassRegistered(REFCLSID clsid);

// The factory of a class: CO_E_NOTINITIALIZED outside an apartment,
// REGDB_E_CLASSNOTREG for an unknown class, CLASS_E_CLASSNOTAVAILABLE for a class
// without a factory. The context is accepted as given: every class lives in the
// caller's process.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, void* reserved, REFIID iid, void** object);
// CoGetClassObject followed by the factory's CreateInstance; the out pointer is null
// on every failure.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID iid, void** object);
template <class I>
HRESULT CoCreateInstance(REFCLSID clsid, DWORD clsctx, CComPtr<I>& out)
{
    return CoCreateInstance(clsid, nullptr, clsctx, I::kIID, out.ReceiveVoid());
}

// Activation of classes served by another process, installed by the remoting
// layer (platform/com/remote): CoCreateInstance calls it for a class that is not
// in the table when the context includes CLSCTX_LOCAL_SERVER. Null removes it.
using RemoteActivator = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);
void SetRemoteActivator(RemoteActivator activator) noexcept;

// ProgIDs compare without regard to case. CO_E_CLASSSTRING for an unknown ProgID.
HRESULT CLSIDFromProgID(std::u16string_view progId, CLSID* clsid);
// REGDB_E_CLASSNOTREG for an unknown class or one registered without a ProgID.
HRESULT ProgIDFromCLSID(REFCLSID clsid, std::u16string* progId);

// A factory that makes T (a CUnknownImpl) with its default constructor. T does not
// support aggregation. A module that counts server locks passes its lock function.
template <class T, void (*OnLockServer)(BOOL lock) = nullptr>
class CClassFactory final : public CUnknownImpl<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        try {
            CComPtr<T> instance = MakeComObject<T>();
            return instance->QueryInterface(iid, object);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_UNEXPECTED;
        }
    }
    HRESULT LockServer(BOOL lock) override
    {
        if constexpr (OnLockServer != nullptr) OnLockServer(lock);
        return S_OK;
    }
};

} // namespace plat
