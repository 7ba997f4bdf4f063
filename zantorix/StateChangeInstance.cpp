#include "zantorix/StateChangeInstance.h"

#include "common/ErrorReporting.h"
#include "common/SourceLocation.h"

GUID CreateNewGuid()
{
    GUID id;
    if (const HRESULT hr = plat::CoCreateGuid(&id); FAILED(hr)) ThrowHResultA(QX_HERE, hr, "Failed to generate guid");
    return id;
}

CStateChangeInstance::CStateChangeInstance(const plat::IClock* clock)
    : m_clock(clock), m_id(CreateNewGuid()), m_timestamp(Clock().Now())
{
}

void CStateChangeInstance::Init() { m_id = CreateNewGuid(); }

void CStateChangeInstance::Init(const CStateChangeInstance* other)
{
    if (other == nullptr) ThrowSanityFailureA(QX_HERE, "Null value passed to CStateChangeInstance constructor");
    m_id = other->m_id;
    m_timestamp = other->m_timestamp;
    m_invokingUser = other->m_invokingUser;
    m_invokingSoftwarePath = other->m_invokingSoftwarePath;
}

void CStateChangeInstance::Init(IStateChangeInstance* instance)
{
    if (instance == nullptr) ThrowSanityFailureA(QX_HERE, "Null IStateChangeInstance passed to CStateChangeInstance::Init");
    const CComPtr<IStateChangeInstance> held(instance);
    std::int32_t type = STATE_CHANGE_NONE;
    if (FAILED(held->get_NewState(&type))) ThrowSanityFailureA(QX_HERE, "IStateChangeInstance::get_NewState");
    FILETIME timestamp = 0;
    if (FAILED(held->get_Timestamp(&timestamp))) ThrowSanityFailureA(QX_HERE, "IStateChangeInstance::get_Timestamp");
    m_type = static_cast<_STATE_CHANGE_TYPE>(type);
    m_timestamp = timestamp;
}

void CStateChangeInstance::SetUTCTimestampToNow() { m_timestamp = Clock().Now(); }
