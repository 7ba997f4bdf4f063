#include "platform/com/Apartment.h"

#include "platform/base/WinError.h"

namespace plat {

namespace {
struct ThreadApartment {
    ULONG entries = 0;
    ApartmentKind kind = ApartmentKind::None;
};
thread_local ThreadApartment t_apartment;
} // namespace

HRESULT CoInitializeEx(void* reserved, DWORD coinit)
{
    if (reserved != nullptr) return E_INVALIDARG;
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

} // namespace plat
