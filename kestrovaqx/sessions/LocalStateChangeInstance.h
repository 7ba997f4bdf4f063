#pragma once
// The service's object over one state-change instance, made for each veto pass
// and handed to every session agent; the agents' scripts veto through it, from
// their own threads, while the pass reads the flag.
#include <cstdint>
#include <mutex>

#include "kestrovaqx/power/StateChangeInterfaces.h"

class CLocalStateChangeInstance final : public CUnknownImpl<IStateChangeInstance> {
public:
    // target: the power state the PC goes to (1 standby, 2 hibernate, 3 off).
    CLocalStateChangeInstance(std::int32_t target, FILETIME timestamp);

    HRESULT get_NewState(std::int32_t* state) override;
    HRESULT get_Timestamp(FILETIME* timestamp) override;
    HRESULT put_Vetoed(VARIANT_BOOL vetoed) override;

    bool IsVetoed() const;

private:
    const std::int32_t m_type;
    const FILETIME m_timestamp;
    mutable std::mutex m_mutex;
    bool m_vetoed = false;
};
