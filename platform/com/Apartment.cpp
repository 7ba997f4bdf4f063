#include "platform/com/Apartment.h"

#include <mutex>

#include "platform/base/WinError.h"

namespace plat {

namespace {
struct ThreadApartment {
    ULONG entries = 0;
    ApartmentKind kind = ApartmentKind::None;
};
thread_local ThreadApartment t_apartment;

struct InjectedFailure {
    std::mutex mutex;
    HRESULT hr = S_OK;
    int count = 0; // < 0: until cleared
};

InjectedFailure& InitializeFailure()
{
    static InjectedFailure failure;
    return failure;
}

HRESULT TakeInitializeFailure()
{
    InjectedFailure& f = InitializeFailure();
    std::lock_guard lock(f.mutex);
    if (f.count == 0) return S_OK;
    if (f.count > 0) --f.count;
    return f.hr;
}
} // namespace

HRESULT CoInitializeEx(void* reserved, DWORD coinit)
{
    if (reserved != nullptr) return E_INVALIDARG;
    if (HRESULT hr = TakeInitializeFailure(); hr != S_OK) return hr;
    ApartmentKind wanted =
        (coinit & COINIT_APARTMENTTHREADED) ? ApartmentKind::SingleThreaded : ApartmentKind::MultiThreaded;
    if (t_apartment.entries == 0) {
        t_apartment.kind = wanted;
        t_apartment.entries = 1;
        return S_OK;
    }
    if (t_apartment.kind != wanted) return RPC_E_CHANGED_MODE;
    ++t_apartment.entries;
    return S_FALSE;
}

void CoUninitialize()
{
    if (t_apartment.entries == 0) return;
    if (--t_apartment.entries == 0) t_apartment.kind = ApartmentKind::None;
}

ApartmentKind CurrentApartment() { return t_apartment.kind; }

ULONG ApartmentEntryCount() { return t_apartment.entries; }

void ComInjectInitializeFailure(HRESULT hr, int count)
{
    InjectedFailure& f = InitializeFailure();
    std::lock_guard lock(f.mutex);
    f.hr = hr;
    f.count = count;
}

void ComClearInjectedFailures() { ComInjectInitializeFailure(S_OK, 0); }

} // namespace plat
