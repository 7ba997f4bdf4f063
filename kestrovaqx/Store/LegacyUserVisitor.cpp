#include "kestrovaqx/Store/LegacyUserVisitor.h"

#include "common/ErrorReporting.h"

void CLegacyUserVisitor::VisitEmptyRange(const CCommitPoint& start, const CEventRecord&, const CCommitPoint& end)
{
    m_lastChangeTime = start.GetEndTime().Seconds;
    m_lastUserState = UserState(start);
    // The span counts up to a copy of the start point, which carries the user
    // state, moved to the end time: the end point may track no user state at all
    // (CleanCommit), and saving it would lose the state at the next upload.
    CCommitPoint reached(start);
    reached.SetEndTime(end.GetEndTime());
    AddRecord(start.GetEndTime().Seconds, end.GetEndTime().Seconds, reached);
}

void CLegacyUserVisitor::VisitFirstEvent(const CCommitPoint& start, const CEventRecord&, const CEventRecord&)
{
    m_lastChangeTime = start.GetEndTime().Seconds;
    m_lastUserState = UserState(start);
}

void CLegacyUserVisitor::VisitEvent(const CCommitPoint& running, const CEventRecord& event, const CEventRecord&)
{
    if (UserState(running) == m_lastUserState) return;
    AddRecord(m_lastChangeTime, event.GetTime().Seconds, running);
    m_lastChangeTime = event.GetTime().Seconds;
    m_lastUserState = UserState(running);
}

void CLegacyUserVisitor::VisitEnd(const CCommitPoint& running, const CEventRecord& event)
{
    if (UserState(running) != m_lastUserState) {
        CCommitPoint atEvent(running);
        atEvent.SetEndTime(event.GetTime());
        AddRecord(m_lastChangeTime, event.GetTime().Seconds, atEvent);
        m_lastChangeTime = event.GetTime().Seconds;
        m_lastUserState = UserState(running);
    }
    AddRecord(m_lastChangeTime, running.GetEndTime().Seconds, running);
}

void CLegacyUserVisitor::AddRecord(std::int64_t start, std::int64_t end, const CCommitPoint& point)
{
    Version4UserRecord record;
    record.UserState = AsVersion4UserState(m_lastUserState);
    if (start == 0) ThrowSanityFailureA(QX_HERE, "User activity record has a NULL start time.");
    if (end == 0) ThrowSanityFailureA(QX_HERE, "User activity record has a NULL end time.");
    if (end < start) {
        ThrowSanityFailure(QX_HERE, u"User activity record timestamps are out of order. Start = {0:%I64i}; End = {1:%I64i}",
                           start, end);
    }
    record.Start = UTCToVersion4TimeStamp(start);
    record.End = UTCToVersion4TimeStamp(end);
    if (record.Start != record.End) OnUserRecord(record, point);
}
