#pragma once
// The running-object table of this process: objects published under their class
// so that code of the same process finds the running instance. Nothing crosses
// processes here; a caller in another process reaches an object only through a
// connection that handed it over.
#include "platform/com/Unknown.h"

inline constexpr DWORD ACTIVEOBJECT_STRONG = 0x0;
inline constexpr DWORD ACTIVEOBJECT_WEAK = 0x1;
inline constexpr HRESULT MK_E_UNAVAILABLE = static_cast<HRESULT>(0x800401E3u);
inline constexpr HRESULT MK_S_MONIKERALREADYREGISTERED = static_cast<HRESULT>(0x000401E7u);

namespace plat {

// Publishes the object under the class; the cookie revokes it. A strong entry
// holds a reference; a weak one holds none, so its owner revokes it before the
// object's last reference goes. A class published already gives
// MK_S_MONIKERALREADYREGISTERED (the entry is made; the first one is found).
// E_INVALIDARG for a null object or unknown flags, E_POINTER for a null cookie.
HRESULT RegisterActiveObject(IUnknown* object, REFCLSID clsid, DWORD flags, DWORD* cookie);
// E_INVALIDARG for a cookie that names no entry (revoked already, or never made).
HRESULT RevokeActiveObject(DWORD cookie, void* reserved = nullptr);
// The first object published under the class, with a reference added;
// MK_E_UNAVAILABLE when there is none, E_POINTER for a null out pointer.
HRESULT GetActiveObject(REFCLSID clsid, void* reserved, IUnknown** object);

} // namespace plat
