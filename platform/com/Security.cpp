#include "platform/com/Security.h"

#include <mutex>

#include "platform/base/WinError.h"

namespace plat {

namespace {

struct SecurityState {
    std::mutex mutex;
    ComSecuritySettings settings;
    HRESULT injected = S_OK;
};

SecurityState& State()
{
    static SecurityState state;
    return state;
}

} // namespace

HRESULT CoInitializeSecurity(void* securityDescriptor, LONG authnServices, void* authnSvc, void* reserved1,
                             DWORD authnLevel, DWORD impLevel, void* authList, DWORD capabilities, void* reserved3)
{
    if (securityDescriptor || authnSvc || reserved1 || authList || reserved3) return E_INVALIDARG;
    SecurityState& s = State();
    std::lock_guard lock(s.mutex);
    if (FAILED(s.injected)) {
        const HRESULT hr = s.injected;
        s.injected = S_OK;
        return hr;
    }
    if (s.settings.initialized) return RPC_E_TOO_LATE;
    s.settings = {true, authnServices, authnLevel, impLevel, capabilities};
    return S_OK;
}

ComSecuritySettings ComRecordedSecurity()
{
    SecurityState& s = State();
    std::lock_guard lock(s.mutex);
    return s.settings;
}

void ComResetSecurity()
{
    SecurityState& s = State();
    std::lock_guard lock(s.mutex);
    s.settings = {};
}

void ComInjectSecurityFailure(HRESULT hr)
{
    SecurityState& s = State();
    std::lock_guard lock(s.mutex);
    s.injected = hr;
}

} // namespace plat
