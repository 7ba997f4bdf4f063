#pragma once
// What walks the stored events and exceptions. The store calls an event visitor
// once per event of a range, in order:
//   one event only (start and end point at the same number): VisitEmptyRange;
//   else VisitFirstEvent for the first, VisitEvent for each further one but the
//   last, VisitEnd for the last.
// The running point handed on already includes the event; at VisitEnd its end
// time is that of the range's end point.
#include "kestrovaqx/Store/CommitPoint.h"
#include "kestrovaqx/Store/EventRecord.h"
#include "kestrovaqx/Store/ExceptionRecord.h"

class IEventVisitor {
public:
    virtual ~IEventVisitor() = default;
    virtual void VisitEmptyRange(const CCommitPoint& start, const CEventRecord& event, const CCommitPoint& end) = 0;
    virtual void VisitFirstEvent(const CCommitPoint& start, const CEventRecord& event, const CEventRecord& next) = 0;
    virtual void VisitEvent(const CCommitPoint& running, const CEventRecord& event, const CEventRecord& next) = 0;
    virtual void VisitEnd(const CCommitPoint& running, const CEventRecord& event) = 0;
};

// Called once per stored exception, with the point that covers it.
class IExceptionVisitor {
public:
    virtual ~IExceptionVisitor() = default;
    virtual void Visit(const CCommitPoint& point, const CExceptionRecord& record) = 0;
};
