#pragma once
// Proxy security (CoSetProxyBlanket). Only proxies answer IClientSecurity; an object
// of this process that is no proxy answers E_NOINTERFACE, as on Windows. Stand-ins of
// remote services (WMI) implement it and record what they were given.
#include "platform/com/Unknown.h"

inline constexpr DWORD RPC_C_AUTHN_NONE = 0;
inline constexpr DWORD RPC_C_AUTHN_WINNT = 10;
inline constexpr DWORD RPC_C_AUTHN_DEFAULT = 0xFFFFFFFFu;
inline constexpr DWORD RPC_C_AUTHZ_NONE = 0;
inline constexpr DWORD RPC_C_AUTHZ_DEFAULT = 0xFFFFFFFFu;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
inline constexpr DWORD RPC_C_IMP_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_IMP_LEVEL_ANONYMOUS = 1;
inline constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD RPC_C_IMP_LEVEL_DELEGATE = 4;
inline constexpr DWORD EOAC_NONE = 0;

struct IClientSecurity : IUnknown {
    static constexpr IID kIID = MakeGuid("0000013D-0000-0000-C000-000000000046");
    using Base = IUnknown;
    virtual HRESULT SetBlanket(IUnknown* proxy, DWORD authnService, DWORD authzService, const char16_t* principal,
                               DWORD authnLevel, DWORD impLevel, void* authInfo, DWORD capabilities) = 0;
};

namespace plat {

// E_INVALIDARG for a null proxy, E_NOINTERFACE for an object that is no proxy,
// otherwise the proxy's SetBlanket.
inline HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authnService, DWORD authzService, const char16_t* principal,
                                 DWORD authnLevel, DWORD impLevel, void* authInfo, DWORD capabilities)
{
    if (proxy == nullptr) return E_INVALIDARG;
    CComPtr<IClientSecurity> security;
    HRESULT hr = proxy->QueryInterface(IClientSecurity::kIID, security.ReceiveVoid());
    if (FAILED(hr)) return hr;
    return security->SetBlanket(proxy, authnService, authzService, principal, authnLevel, impLevel, authInfo,
                                capabilities);
}

} // namespace plat
