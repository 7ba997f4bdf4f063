#include "kestrovasession/StateChangeQuery.h"

HRESULT CStateChangeQuery::QueryChangeState(_STATE_CHANGE_QUERY, std::int32_t* answer)
{
    if (answer == nullptr) return E_POINTER;
    // No dialog can be shown yet, active session or not: proceed.
    *answer = 0;
    return S_OK;
}
