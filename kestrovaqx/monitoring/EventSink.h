#pragma once
// The sink lives with the event store, which implements it.
#include "kestrovaqx/Store/EventSink.h"
