#pragma once
// Apartments: each thread that uses COM enters one, single-threaded (STA) or
// multithreaded (MTA), and leaves it as often as it entered. A thread that asks for
// the other model while it is in one gets RPC_E_CHANGED_MODE and stays where it is.
// Calls are never marshalled here: the bookkeeping lets code check its contract.
#include "platform/base/WinTypes.h"

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

namespace plat {

enum class ApartmentKind { None, SingleThreaded, MultiThreaded };

// S_OK on the first entry of the thread, S_FALSE when it is already in the same
// model (the entry still counts and needs its CoUninitialize), RPC_E_CHANGED_MODE for
// the other model (not counted), E_INVALIDARG when reserved is not null.
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
inline HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }
// Leaves one entry; the thread leaves its apartment with the last one.
void CoUninitialize();

ApartmentKind CurrentApartment();
// The number of entries the calling thread has not left yet.
ULONG ApartmentEntryCount();

// For tests: the next `count` calls of CoInitializeEx (count < 0: every call until
// cleared), on any thread, fail with hr (a failing HRESULT) and enter nothing.
// Process-wide.
void ComInjectInitializeFailure(HRESULT hr, int count = 1);
void ComClearInjectedFailures();

} // namespace plat
