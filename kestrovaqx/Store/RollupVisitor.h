#pragma once
// Walks stored events and splits the time between them at the boundaries of local
// hours or days, handing each finished period to the derived class with the commit
// point at which the next walk resumes. The part of the range after the last
// finished period is not reported: the next walk, started at the last point
// handed out, counts it again from the period's start.
#include <cstdint>

#include "kestrovaqx/Store/EventVisitor.h"
#include "kestrovaqx/Store/RollupRecord.h"

class CRollupVisitor : public IEventVisitor {
public:
    explicit CRollupVisitor(bool hourly) noexcept : m_hourly(hourly) {}
    ~CRollupVisitor() override = default;

    void VisitEmptyRange(const CCommitPoint& start, const CEventRecord& event, const CCommitPoint& end) override;
    void VisitFirstEvent(const CCommitPoint& start, const CEventRecord& event, const CEventRecord& next) override;
    void VisitEvent(const CCommitPoint& running, const CEventRecord& event, const CEventRecord& next) override;
    void VisitEnd(const CCommitPoint& running, const CEventRecord& event) override;

    // One finished period, and the point as of its end: the point's event number
    // and states, its end time the period's end (offset unset).
    virtual void OnRollupRecord(const CRollupRecord& record, const CCommitPoint& point) = 0;

private:
    void Begin(const CCommitPoint& point, const CEventRecord& event, std::int64_t until);
    // Counts [from, to) with the point's states, finishing every period it reaches.
    void Accumulate(std::int64_t from, std::int64_t to, const CCommitPoint& point);
    void FinishPeriod(const CCommitPoint& point);

    CRollupRecord m_lastRecord;
    CRollupRecord m_currentRecord;
    std::int64_t m_periodStart = 0;
    std::int64_t m_periodEnd = 0;
    bool m_hourly;
    CCommitPoint m_commitPoint;
};
