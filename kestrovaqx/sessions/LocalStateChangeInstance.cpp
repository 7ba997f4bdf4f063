#include "kestrovaqx/sessions/LocalStateChangeInstance.h"

#include "kestrovaqx/config/PowerTargets.h"

CLocalStateChangeInstance::CLocalStateChangeInstance(std::int32_t target, FILETIME timestamp)
    : m_type(static_cast<std::int32_t>(CpuStateToStateChangeType(target))), m_timestamp(timestamp)
{
}

HRESULT CLocalStateChangeInstance::get_NewState(std::int32_t* state)
{
    if (state == nullptr) return E_POINTER;
    *state = m_type;
    return S_OK;
}

HRESULT CLocalStateChangeInstance::get_Timestamp(FILETIME* timestamp)
{
    if (timestamp == nullptr) return E_POINTER;
    *timestamp = m_timestamp;
    return S_OK;
}

HRESULT CLocalStateChangeInstance::put_Vetoed(VARIANT_BOOL vetoed)
{
    std::lock_guard lock(m_mutex);
    m_vetoed = vetoed != 0;
    return S_OK;
}

bool CLocalStateChangeInstance::IsVetoed() const
{
    std::lock_guard lock(m_mutex);
    return m_vetoed;
}
