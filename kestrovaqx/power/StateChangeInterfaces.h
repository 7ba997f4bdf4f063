#pragma once
// The COM-lite interfaces of a power change that cross into the session
// agents: the agent's query (the countdown dialog's answer) and the service's
// object over one state-change instance (what the scripts read and veto
// through). The scripting library shares the second one.
#include <cstdint>

#include "kestrovaqx/power/StateChangeQuery.h"
#include "platform/base/WinTypes.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"

struct IStateChangeQuery : IUnknown {
    static constexpr IID kIID = MakeGuid("384D8A5C-140A-4326-9287-BA9F6B8884FC");
    using Base = IUnknown;
    // answer: 0 proceed, -1 skip, or the delay in hours the user chose.
    virtual HRESULT QueryChangeState(_STATE_CHANGE_QUERY query, std::int32_t* answer) = 0;
};

struct IStateChangeInstance : IUnknown {
    static constexpr IID kIID = MakeGuid("C37DBD08-2F98-4AB1-A7C7-E02A4CEFA2E5");
    using Base = IUnknown;
    // The kind of change (Standby 1, Hibernate 4, Shutdown 16; -1 none).
    virtual HRESULT get_NewState(std::int32_t* state) = 0;
    // When the change was decided, UTC.
    virtual HRESULT get_Timestamp(FILETIME* timestamp) = 0;
    // Any non-zero value vetoes the change.
    virtual HRESULT put_Vetoed(VARIANT_BOOL vetoed) = 0;
};

// The service's object over one configured state-change script, as the
// scripting library receives it: only the text is read from it.
struct IStateChangeScript : IUnknown {
    static constexpr IID kIID = MakeGuid("5FE64123-9343-4754-AC6B-25D1D87F8BEC");
    using Base = IUnknown;
    // A new copy of the script's text.
    virtual HRESULT get_Text(BSTR* text) = 0;
};
