#pragma once
// The event through which the service asks a session's agent to register:
// "Session\<id>\QX_0C25F4B5_3506_494c_BAC5_F5C5452C7C05_<id>", in the session's
// folder. Only the service makes and sets it; the session's user waits on it. It
// stays when the service stops, so an agent that holds it open hears the next
// start, even after a crash.
#include <string>

#include "platform/base/WinTypes.h"

// The event's name for the session.
std::u16string SessionEventName(DWORD sessionId);

// Makes the session's event when it is missing (before an agent starts, so it
// holds the event from its start), and sets it when asked. A request already
// pending on it is never taken back: an agent that registers once more than
// needed costs one registration, one that is never asked stays unregistered.
// False with the last error set when it cannot be had (no folder for the session).
bool SignalSessionEvent(DWORD sessionId, bool set);
