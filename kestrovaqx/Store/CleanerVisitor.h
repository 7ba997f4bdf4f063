#pragma once
// Checks the events between the CleanCommit and LastCommit points. An event is
// bad when it is out of order (by number or time), outside the range, or dated
// before 2007; the clean point then moves just past it, so that readers skip it.
#include "kestrovaqx/Store/EventVisitor.h"

class CCleanerVisitor : public IEventVisitor {
public:
    // The earliest time a sound event can have: 2007-01-01 00:00:00 UTC.
    static constexpr std::int64_t kEarliestEventTime = 1167609600;

    CCleanerVisitor(CCommitPoint cleanPoint, CCommitPoint lastPoint);

    bool HasBadData() const noexcept { return m_badData; }
    // The point just past the last bad event (the CleanCommit point when none).
    CCommitPoint GetCommitPoint() const { return m_cleanPoint; }

    void VisitEmptyRange(const CCommitPoint& start, const CEventRecord& event, const CCommitPoint& end) override;
    void VisitFirstEvent(const CCommitPoint& start, const CEventRecord& event, const CEventRecord& next) override;
    void VisitEvent(const CCommitPoint& running, const CEventRecord& event, const CEventRecord& next) override;
    void VisitEnd(const CCommitPoint& running, const CEventRecord& event) override;

private:
    bool InRange(const CEventRecord& event) const noexcept;
    static bool NotAfter(const CEventRecord& event, const CEventRecord& next) noexcept;
    bool NotBeforeCleanPoint(const CEventRecord& event) const noexcept;
    void MovePast(std::int64_t sequenceNumber, const CTimeStamp& time);

    bool m_badData = false;
    CCommitPoint m_cleanPoint;
    CCommitPoint m_lastPoint;
};
