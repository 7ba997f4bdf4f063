#pragma once
// The session agents' part in configuring wake-up devices: an agent applies the
// settings in its user's session, where some devices (a USB mouse behind a
// per-user driver) can be reached when the service cannot reach them.
//
// No agent applies wake-up settings yet, so the base answers as when no agent
// did. The session proxy will override it.
#include <set>
#include <string>

#include "kestrovaqx/config/WakeUpSettings.h"
#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"

class ISessionWakeSetting {
public:
    virtual ~ISessionWakeSetting() = default;

    // The result of the first agent that applied the settings with success, with
    // the short ids of the devices it configured added to deviceIds; E_FAIL when
    // none did. Called on a worker thread of the service, never under a lock
    // that an agent's call back may need: an implementation bounds its own wait
    // for the agents.
    virtual HRESULT RequestSessionWakeSetting(const CWakeUpSettings& /*settings*/, std::set<std::u16string>& /*deviceIds*/)
    {
        return E_FAIL;
    }
};
