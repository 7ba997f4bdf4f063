#pragma once
// Where monitoring components record events: the event store. CEventStore's
// SaveEvent(type, cause, time stamp) has this shape; an empty time stamp is
// stamped with the current time by the store.
#include <cstdint>

#include "kestrovaqx/Store/TimeStamp.h"

class IEventSink {
public:
    virtual ~IEventSink() = default;
    virtual void SaveEvent(std::int32_t eventType, std::int32_t eventCause, const CTimeStamp& time) = 0;
};
