#pragma once
// How the monitor (and every other requester) reaches the state-change manager.
// One process-wide implementation exists: the state-change manager.
#include <cstdint>
#include <stop_token>

#include "kestrovaqx/power/PowerScheme.h"
#include "kestrovaqx/power/StateChangeQuery.h"

class IInitiateStateChangeInterface {
public:
    // The active power scheme differs from the one seen a minute earlier. Called
    // with none of the caller's locks held; no result.
    virtual void OnPowerSettingsChanged(const CPowerScheme& previous, const CPowerScheme& current,
                                        bool onBattery) = 0;
    // Whether the change would be allowed now; changes nothing. With logRefusals
    // false a refusal is not logged (the always-on refusal of the sleep timer is).
    virtual bool IsStateChangeAllowed(const _STATE_CHANGE_QUERY& query, bool logRefusals) = 0;
    // Asks the users and makes the change: 0 made, 1 a user delayed it, 2 refused
    // or skipped. May block for the users' countdown; a stop requested on `cancel`
    // (the requester is stopping) ends the wait early as a change not made.
    virtual std::int32_t InitiateStateChange(_STATE_CHANGE_QUERY& query, std::stop_token cancel) = 0;
    virtual ~IInitiateStateChangeInterface() = default;
};
