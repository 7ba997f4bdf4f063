#include "kestrovaqx/Store/CleanerVisitor.h"

CCleanerVisitor::CCleanerVisitor(CCommitPoint cleanPoint, CCommitPoint lastPoint)
    : m_cleanPoint(std::move(cleanPoint)), m_lastPoint(std::move(lastPoint))
{
}

bool CCleanerVisitor::InRange(const CEventRecord& event) const noexcept
{
    return event.GetSequenceNumber() >= m_cleanPoint.GetHighSequenceNumber() &&
           event.GetTime().Seconds <= m_lastPoint.GetEndTime().Seconds &&
           event.GetSequenceNumber() <= m_lastPoint.GetHighSequenceNumber() &&
           event.GetTime().Seconds >= kEarliestEventTime;
}

bool CCleanerVisitor::NotAfter(const CEventRecord& event, const CEventRecord& next) noexcept
{
    return event.GetSequenceNumber() <= next.GetSequenceNumber() && event.GetTime().Seconds <= next.GetTime().Seconds;
}

bool CCleanerVisitor::NotBeforeCleanPoint(const CEventRecord& event) const noexcept
{
    return event.GetTime().Seconds >= m_cleanPoint.GetEndTime().Seconds;
}

void CCleanerVisitor::MovePast(std::int64_t sequenceNumber, const CTimeStamp& time)
{
    m_badData = true;
    m_cleanPoint.Clear();
    m_cleanPoint.SetHighSequenceNumber(sequenceNumber);
    m_cleanPoint.SetEndTime(time);
}

void CCleanerVisitor::VisitEmptyRange(const CCommitPoint&, const CEventRecord& event, const CCommitPoint&)
{
    if (!InRange(event)) MovePast(m_lastPoint.GetHighSequenceNumber(), m_lastPoint.GetEndTime());
}

void CCleanerVisitor::VisitFirstEvent(const CCommitPoint&, const CEventRecord& event, const CEventRecord& next)
{
    if (!InRange(event) || !NotAfter(event, next)) MovePast(next.GetSequenceNumber(), next.GetTime());
}

void CCleanerVisitor::VisitEvent(const CCommitPoint&, const CEventRecord& event, const CEventRecord& next)
{
    if (!InRange(event) || !NotAfter(event, next) || !NotBeforeCleanPoint(event)) {
        MovePast(next.GetSequenceNumber(), next.GetTime());
    }
}

void CCleanerVisitor::VisitEnd(const CCommitPoint&, const CEventRecord& event)
{
    if (!InRange(event) || !NotBeforeCleanPoint(event)) {
        MovePast(m_lastPoint.GetHighSequenceNumber(), m_lastPoint.GetEndTime());
    }
}
