#pragma once
// Where monitoring components record events: the event store (CEventStore
// implements it; tests give their own). An empty time stamp is stamped with the
// current time by the store.
#include <cstdint>

#include "kestrovaqx/Store/TimeStamp.h"

class IEventSink {
public:
    virtual ~IEventSink() = default;
    virtual void SaveEvent(std::int32_t eventType, std::int32_t eventCause, const CTimeStamp& time) = 0;
};
