#pragma once
// CStateChangeQuery: the agent's answer to the service before a power change.
// The countdown dialog that asks the user is not built yet, so the query answers
// as the dialog does when it cannot be shown: proceed (0). A session that is not
// active answers proceed without asking anybody either way.
#include "kestrovaqx/power/StateChangeInterfaces.h"

inline constexpr CLSID CLSID_StateChangeQuery = MakeGuid("0E75F199-73A8-4EDA-B377-9356F56506CB");

class CStateChangeQuery final : public CUnknownImpl<IStateChangeQuery> {
public:
    HRESULT QueryChangeState(_STATE_CHANGE_QUERY query, std::int32_t* answer) override;
};
