#pragma once
// What every object of the library shares: the module's lock count, the base of
// its COM classes, creation of its objects by activation, the in-process server
// entry points and the registration under HKEY_CLASSES_ROOT.
#include <atomic>
#include <string>

#include "common/ErrorDispatcher.h"
#include "orvandel/OrvandelInterfaces.h"
#include "platform/com/ClassTable.h"
#include "platform/com/DispatchImpl.h"
#include "platform/com/ErrorInfo.h"
#include "platform/base/WinError.h"

namespace orvandel {

// The context flags the library activates its classes with: in-process server and
// handler, local and remote server.
inline constexpr DWORD kActivationContext = 23;

// Objects alive plus server locks; DllCanUnloadNow answers S_OK at 0.
long ModuleLockCount() noexcept;
void LockModule() noexcept;
void UnlockModule() noexcept;

// Answered by the library's own objects only (its IID is not published), so that
// the library sets fields only on an object it made itself.
struct IOrvandelObject : IUnknown {
    static constexpr IID kIID = MakeGuid("4F1D7B2E-9A63-4C58-B0E4-71C2D6A85F39");
    using Base = IUnknown;
    // The object as the implementation class of `clsid`, or null when it is none.
    virtual void* ImplementationOf(REFCLSID clsid) noexcept = 0;
};

// The base of each class: its dual interface answered from a member table, the
// private interface, error reporting for the default interface, and a module lock
// while the object lives. Extra names further interfaces (ISupportErrorInfo).
template <class Derived, class I, const CLSID& Clsid, class... Extra>
class COrvandelObject : public plat::CDispatchImpl<I, IOrvandelObject, Extra...>, public CErrorDispatcher<I::kIID> {
public:
    static constexpr const CLSID& kClsid = Clsid;
    using Errors = CErrorDispatcher<I::kIID>;

    void* ImplementationOf(REFCLSID clsid) noexcept override
    {
        return clsid == Clsid ? static_cast<void*>(static_cast<Derived*>(this)) : nullptr;
    }

protected:
    explicit COrvandelObject(std::vector<plat::DispMember> members)
        : plat::CDispatchImpl<I, IOrvandelObject, Extra...>(std::move(members))
    {
        LockModule();
    }
    ~COrvandelObject() override { UnlockModule(); }
};

// Creates an object of the library by activation (kActivationContext), asking for
// its default interface, and hands out the implementation behind it. An object
// that is not the library's own (another server registered under the CLSID)
// gives E_UNEXPECTED, logged; activation failures are returned as they are.
HRESULT CheckOwnObject(IUnknown* object, REFCLSID clsid, void** implementation);
template <class Impl, class I>
HRESULT CreateLibraryObject(CComPtr<I>& object, Impl** implementation)
{
    *implementation = nullptr;
    CComPtr<I> made;
    HRESULT hr = plat::CoCreateInstance(Impl::kClsid, nullptr, kActivationContext, I::kIID, made.ReceiveVoid());
    if (FAILED(hr)) return hr;
    void* impl = nullptr;
    hr = CheckOwnObject(made.Get(), Impl::kClsid, &impl);
    if (FAILED(hr)) return hr;
    *implementation = static_cast<Impl*>(impl);
    object = std::move(made);
    return S_OK;
}

// The thread's last error, or the fallback when a failed call left none.
inline DWORD LastErrorOr(DWORD fallback)
{
    const DWORD e = plat::GetLastError();
    return e != 0 ? e : fallback;
}

// The path written as the classes' in-process server: the registering program.
std::u16string ModulePath();

} // namespace orvandel

// The in-process server entry points.
HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
HRESULT DllCanUnloadNow();
// Writes the classes' ProgIDs, CLSID keys, type library and AppID keys under
// HKEY_CLASSES_ROOT (the thread locale set to the system default meanwhile).
HRESULT DllRegisterServer();
// Removes what DllRegisterServer wrote; the keys CLSID and AppID stay.
HRESULT DllUnregisterServer();

// Puts the library's classes in this process's class table (by their
// version-independent ProgIDs). A class makes objects only while its
// HKEY_CLASSES_ROOT\CLSID key exists, so an unregistered library fails with
// REGDB_E_CLASSNOTREG as on Windows. Once per process; later calls answer S_OK.
HRESULT RegisterOrvandelClasses();
// Takes the classes out of the class table again (what RegisterOrvandelClasses added).
void RevokeOrvandelClasses();
// The CLSID a ProgID (versioned or not) names in HKEY_CLASSES_ROOT.
HRESULT OrvandelCLSIDFromProgID(std::u16string_view progId, CLSID* clsid);
