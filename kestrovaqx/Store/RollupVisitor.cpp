#include "kestrovaqx/Store/RollupVisitor.h"

#include <algorithm>

#include "common/ErrorReporting.h"

void CRollupVisitor::VisitEmptyRange(const CCommitPoint& start, const CEventRecord& event, const CCommitPoint& end)
{
    Begin(start, event, end.GetEndTime().Seconds);
}

void CRollupVisitor::VisitFirstEvent(const CCommitPoint& start, const CEventRecord& event, const CEventRecord& next)
{
    Begin(start, event, next.GetTime().Seconds);
}

void CRollupVisitor::VisitEvent(const CCommitPoint& running, const CEventRecord& event, const CEventRecord& next)
{
    Accumulate(event.GetTime().Seconds, next.GetTime().Seconds, running);
}

void CRollupVisitor::VisitEnd(const CCommitPoint& running, const CEventRecord& event)
{
    Accumulate(event.GetTime().Seconds, running.GetEndTime().Seconds, running);
}

void CRollupVisitor::Begin(const CCommitPoint& point, const CEventRecord& event, std::int64_t until)
{
    // A walk resumed at a reported point starts at that point's period end; the
    // first walk ever starts with the period of the first event.
    const std::int64_t begin =
        std::max(CRollupRecord::ClosestRollupTime(point.GetEndTime().Seconds, m_hourly), event.GetTime().Seconds);
    m_periodStart = CRollupRecord::ClosestRollupTime(begin, m_hourly);
    m_periodEnd = CRollupRecord::NextRollupTime(m_periodStart, m_hourly);
    m_commitPoint = point;
    // Before the first event nothing is known of any state.
    if (m_periodStart < event.GetTime().Seconds) Accumulate(m_periodStart, event.GetTime().Seconds, CCommitPoint());
    Accumulate(begin, until, point);
}

void CRollupVisitor::Accumulate(std::int64_t from, std::int64_t to, const CCommitPoint& point)
{
    do {
        const std::int64_t end = std::min(m_periodEnd, to);
        m_currentRecord.IncByStates(end - from, point);
        if (end == m_periodEnd) FinishPeriod(point);
        from = end;
    } while (from < m_periodEnd && from < to);
}

void CRollupVisitor::FinishPeriod(const CCommitPoint& point)
{
    m_currentRecord.StartTime = m_periodStart;
    m_currentRecord.EndTime = m_periodEnd;
    m_currentRecord.SanityTest();
    if (!m_lastRecord.IsEmpty() && m_currentRecord.StartTime != m_lastRecord.EndTime) {
        ThrowSanityFailureA(QX_HERE, "The time stamps for the records are out of order");
    }
    m_lastRecord = m_currentRecord;

    m_commitPoint = point;
    m_commitPoint.SetEndTime(CTimeStamp(m_periodEnd, CTimeStamp::kOffsetNotSet));
    OnRollupRecord(m_lastRecord, m_commitPoint);

    m_currentRecord.Clear();
    m_periodStart = m_periodEnd;
    m_periodEnd = CRollupRecord::NextRollupTime(m_periodEnd, m_hourly);
}
