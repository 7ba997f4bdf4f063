#include "kestrovaqx/power/PowerScheme.h"

#include "platform/base/Text.h"

bool CPowerScheme::IsEqual(const CPowerScheme& other) const noexcept
{
    return plat::EqualsNoCase(m_guid, other.m_guid) && m_name == other.m_name &&
           m_requirePasswordOnWake == other.m_requirePasswordOnWake && m_ac.IsEqual(other.m_ac) &&
           m_dc.IsEqual(other.m_dc);
}
