#pragma once
// The process's call security (CoInitializeSecurity). Nothing here enforces it:
// a call from another process carries its peer's uid and pid (CoGetCallContext,
// platform/com/remote) and each served method judges its caller. The settings are
// recorded so that the process's set-up can be checked.
#include "platform/base/WinTypes.h"

inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD EOAC_NONE = 0;

namespace plat {

struct ComSecuritySettings {
    bool initialized = false;
    LONG authnServices = 0;
    DWORD authnLevel = 0;
    DWORD impLevel = 0;
    DWORD capabilities = 0;
};

// Records the settings (the pointers must be null: no descriptor, services or
// authentication list are modelled); E_INVALIDARG otherwise. A process that set
// them already gets RPC_E_TOO_LATE until ComResetSecurity.
HRESULT CoInitializeSecurity(void* securityDescriptor, LONG authnServices, void* authnSvc, void* reserved1,
                             DWORD authnLevel, DWORD impLevel, void* authList, DWORD capabilities, void* reserved3);
ComSecuritySettings ComRecordedSecurity();
// Forgets the settings: the process may set them again (a service that ran and
// stopped inside one test program).
void ComResetSecurity();
// For tests: the next call fails with hr (a failing HRESULT); S_OK clears it.
void ComInjectSecurityFailure(HRESULT hr);

} // namespace plat
