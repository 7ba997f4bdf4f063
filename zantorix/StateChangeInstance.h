#pragma once
// One power-state change that scripts may react to: its id, kind, UTC time,
// who asked for it and whether a script vetoed it. A value without a lock: an
// owner that shares one between threads guards it with its own.
#include <cstdint>
#include <string>

#include "kestrovaqx/config/PowerTargets.h"
#include "kestrovaqx/power/StateChangeInterfaces.h"
#include "platform/base/Clock.h"
#include "platform/base/WinTypes.h"
#include "platform/com/Guid.h"

// Stored and handed back unchanged; no value means anything here.
using _STATE_CHANGE_INVOKER = std::int32_t;
using _STATE_CHANGE_FLAGS = std::int32_t;

// A new GUID from plat::CoCreateGuid; a failure raises "Failed to generate guid"
// with its HRESULT.
GUID CreateNewGuid();

class CStateChangeInstance {
public:
    // A new id, stamped with the clock's time (the process clock when null). Type
    // none, invoker and flags 0, not vetoed.
    explicit CStateChangeInstance(const plat::IClock* clock = nullptr);

    const GUID& GetId() const noexcept { return m_id; }
    void SetId(const GUID& id) noexcept { m_id = id; }

    // A new id; the rest stays.
    void Init();
    void CreateId() { Init(); }
    // The other's id, time stamp, invoking user and software path; the type,
    // invoker, flags and veto stay. A null instance is a sanity failure.
    void Init(const CStateChangeInstance* other);
    // The kind of change and its time stamp from the service's object; both are
    // stored only when both reads succeed (a failed read raises). A null
    // interface is a sanity failure.
    void Init(IStateChangeInstance* instance);

    _STATE_CHANGE_TYPE GetStateChangeType() const noexcept { return m_type; }
    void SetStateChangeType(std::int32_t type) noexcept { m_type = static_cast<_STATE_CHANGE_TYPE>(type); }
    // The change a target power state stands for: standby, hibernate, shutdown,
    // any other target none.
    void SetStateChangeType(_ECPU_STATE target) noexcept { m_type = CpuStateToStateChangeType(target); }

    FILETIME GetUTCTimestamp() const noexcept { return m_timestamp; }
    void SetUTCTimestamp(const FILETIME& timestamp) noexcept { m_timestamp = timestamp; }
    void SetUTCTimestampToNow();

    _STATE_CHANGE_INVOKER GetInvoker() const noexcept { return m_invoker; }
    void SetInvoker(_STATE_CHANGE_INVOKER invoker) noexcept { m_invoker = invoker; }
    const std::u16string& GetInvokingUser() const noexcept { return m_invokingUser; }
    void SetInvokingUser(std::u16string user) { m_invokingUser = std::move(user); }
    const std::u16string& GetInvokingSoftwarePath() const noexcept { return m_invokingSoftwarePath; }
    void SetInvokingSoftwarePath(std::u16string path) { m_invokingSoftwarePath = std::move(path); }
    _STATE_CHANGE_FLAGS GetFlags() const noexcept { return m_flags; }
    void SetFlags(_STATE_CHANGE_FLAGS flags) noexcept { m_flags = flags; }
    bool GetVetoed() const noexcept { return m_vetoed; }
    void SetVetoed(bool vetoed) noexcept { m_vetoed = vetoed; }

private:
    const plat::IClock& Clock() const noexcept { return m_clock ? *m_clock : plat::Clock(); }

    const plat::IClock* m_clock;
    GUID m_id;
    _STATE_CHANGE_INVOKER m_invoker = 0;
    _STATE_CHANGE_TYPE m_type = STATE_CHANGE_NONE;
    _STATE_CHANGE_FLAGS m_flags = 0;
    std::u16string m_invokingUser;
    std::u16string m_invokingSoftwarePath;
    FILETIME m_timestamp = 0;
    bool m_vetoed = false;
};
