// CEventStore: the walks over stored events and exceptions, the consistency check
// and the truncations that keep the file bounded.
#include <sqlite3.h>

#include "common/ErrorReporting.h"
#include "kestrovaqx/Store/CleanerVisitor.h"
#include "kestrovaqx/Store/EventStore.h"

namespace {

constexpr std::int64_t kOneDaySeconds = 86400;

// A point that was advanced at least once (a point never stored has number 0).
bool HasMoved(const CCommitPoint& point) noexcept
{
    return point.GetHighSequenceNumber() > 0 && point.GetEndTime().Seconds != 0;
}

} // namespace

// A row of kVisitEventsQuery. A walk may read a year of rows, so each column is
// read with one call: the schema keeps every column but the offset NOT NULL, and
// the query gives a missing offset as "not set".
CEventRecord CEventStore::ReadEvent(CSQLiteRecordSet& rows)
{
    CEventRecord event;
    event.SetSequenceNumber(rows.ReadInt64(0));
    CTimeStamp time;
    time.Seconds = rows.ReadInt64(1);
    const std::int64_t offset = rows.ReadInt64(2);
    time.UtcOffsetMinutes = offset == CTimeStamp::kOffsetNotSet ? CTimeStamp::kOffsetNotSet : CheckedOffset(offset);
    event.SetTime(time);
    event.SetEventType(CheckedInt32(rows.ReadInt64(3)));
    event.SetEventCause(CheckedInt32(rows.ReadInt64(4)));
    event.SanityTest();
    rows.Next();
    return event;
}

CCommitPoint CEventStore::VisitEvents(CCommitPoint& from, const CCommitPoint& to, IEventVisitor& visitor)
{
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    if (to.GetHighSequenceNumber() == 0) return to;

    CSQLiteRecordSet rows =
        m_db.ExecuteQuery(kVisitEventsQuery,
                          {from.GetHighSequenceNumber(), to.GetHighSequenceNumber(), CTimeStamp::kOffsetNotSet});
    if (rows.IsEOF()) {
        // Nothing lies ahead of a start that is already at (or past) the end.
        if (from.GetHighSequenceNumber() != 0 && from.GetHighSequenceNumber() >= to.GetHighSequenceNumber()) {
            return from;
        }
        ThrowSanityFailure(QX_HERE, u"Failed to load the event");
    }

    CEventRecord event = ReadEvent(rows);
    if (from.GetHighSequenceNumber() == 0) from.ChangeByEvent(event);
    CCommitPoint current(from);
    current.ChangeByEvent(event);

    if (rows.IsEOF()) {
        if (from.GetHighSequenceNumber() != to.GetHighSequenceNumber()) {
            ThrowSanityFailure(QX_HERE, u"The query did not return the expected number of records.");
        }
        visitor.VisitEmptyRange(from, event, to);
    } else {
        CEventRecord next = ReadEvent(rows);
        visitor.VisitFirstEvent(from, event, next);
        for (;;) {
            event = next;
            current.ChangeByEvent(event);
            if (rows.IsEOF()) {
                current.SetEndTime(to.GetEndTime());
                visitor.VisitEnd(current, event);
                break;
            }
            next = ReadEvent(rows);
            visitor.VisitEvent(current, event, next);
        }
    }

    if (current.GetHighSequenceNumber() > to.GetHighSequenceNumber()) {
        ThrowSanityFailure(QX_HERE, u"Ended with an unexpected sequence number.");
    }
    if (current.GetEndTime().Seconds > to.GetEndTime().Seconds) {
        ThrowSanityFailure(QX_HERE, u"Ended with an invalid end time.");
    }
    return current;
}

CCommitPoint CEventStore::VisitCleanEvents(CCommitPoint& from, IEventVisitor& visitor)
{
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    const CCommitPoint clean = LoadCommitPoint(CleanCommit);
    return VisitEvents(from, clean, visitor);
}

CCommitPoint CEventStore::VisitExceptions(CCommitPoint from, IExceptionVisitor& visitor)
{
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    CSQLiteRecordSet rows = m_db.ExecuteQuery(u"SELECT sequence_num,description, time,utc_offset, user , type  FROM "
                                              u"exception_new  WHERE sequence_num > ? ORDER BY sequence_num",
                                              {from.GetHighSequenceNumber()});
    while (!rows.IsEOF()) {
        CExceptionRecord record;
        record.SetSequenceNumber(rows.GetColumnInt64(0));
        record.SetDescription(rows.GetColumnWSTR(1));
        CTimeStamp time;
        time.Seconds = rows.IsNull(2) ? 0 : rows.GetColumnInt64(2);
        time.UtcOffsetMinutes = rows.IsNull(3) ? CTimeStamp::kOffsetNotSet : ReadOffset(rows, 3);
        record.SetTime(time);
        record.SetUser(rows.GetColumnWSTR(4));
        record.SetEventCause(ReadInt32(rows, 5));
        record.SanityTest();
        rows.Next();

        from.SetHighSequenceNumber(record.GetSequenceNumber());
        from.SetEndTime(record.GetTime());
        visitor.Visit(from, record);
    }
    return from;
}

bool CEventStore::Clean()
{
    Log(qxlog::Info(), u"Cleaning the Event Store.");
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    const CCommitPoint clean = LoadCommitPoint(CleanCommit);
    const CCommitPoint last = LoadCommitPoint(LastCommit);
    if (last.GetHighSequenceNumber() == 0) return false;

    CCleanerVisitor cleaner(clean, last);
    CCommitPoint from(clean);
    VisitEvents(from, last, cleaner);
    const bool badData = cleaner.HasBadData();
    const CCommitPoint pastBadData = cleaner.GetCommitPoint();

    // The points move together or not at all.
    m_db.Execute(u"BEGIN TRANSACTION clean_points");
    try {
        if (badData) {
            Log(qxlog::Error(),
                u"Found bad data while cleaning the Event Store.  This data will not be sent to the server.");
            for (std::int32_t id : {StateRollupCommit, UserStateCommit, AllNonUserStateCommit}) {
                CCommitPoint moved(pastBadData);
                moved.SetId(id);
                SaveCommitPointLocked(moved);
            }
        }
        CCommitPoint checked(last);
        checked.SetId(CleanCommit);
        SaveCommitPointLocked(checked);
        m_db.Execute(u"COMMIT TRANSACTION clean_points");
    } catch (...) {
        try {
            m_db.Execute(u"ROLLBACK TRANSACTION clean_points");
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"Could not roll the failed clean back.");
        }
        throw;
    }
    if (badData) {
        SaveException(MakeOutOfSequenceEventsException(clean.GetHighSequenceNumber(),
                                                       pastBadData.GetHighSequenceNumber()));
    }

    TruncateIfNeeded();
    return badData;
}

void CEventStore::MoveStateRollupCommitPoint()
{
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    CCommitPoint last = LoadCommitPoint(LastCommit);
    if (!HasMoved(last)) return;
    Log(qxlog::Info(), u"Moving the system state rollup commit point to the current time.");
    SaveCommitPointAs(StateRollupCommit, last);
}

void CEventStore::MoveTransitionCommitPoints()
{
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    CCommitPoint last = LoadCommitPoint(LastCommit);
    if (!HasMoved(last)) return;
    Log(qxlog::Info(), u"Moving the user and other transition-based commit points to the current time.");
    m_db.Execute(u"BEGIN TRANSACTION move_points");
    try {
        SaveCommitPointAs(AllNonUserStateCommit, last);
        SaveCommitPointAs(UserStateCommit, last);
        m_db.Execute(u"COMMIT TRANSACTION move_points");
    } catch (...) {
        try {
            m_db.Execute(u"ROLLBACK TRANSACTION move_points");
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"Could not roll the failed move back.");
        }
        throw;
    }
}

// ---------------------------------------------------------------------------
// Counts and truncation

std::int64_t CEventStore::CountQuery(std::u16string_view sql)
{
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    CheckOpen("CEventStore::CountQuery");
    CSQLiteRecordSet row = m_db.ExecuteQuery(sql);
    if (row.IsEOF() || row.IsNull(0)) return 0;
    return row.GetColumnInt64(0);
}

std::int64_t CEventStore::GetNumEvents() { return CountQuery(u"SELECT COUNT(*) FROM monitor_event; "); }
std::int64_t CEventStore::GetNumExceptions() { return CountQuery(u"SELECT COUNT(*) FROM exception_new; "); }
std::int64_t CEventStore::GetLastExceptionSeqNum() { return CountQuery(u"SELECT MAX(sequence_num) FROM exception_new; "); }

void CEventStore::TruncateEventTable(std::int64_t bound)
{
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    CheckOpen("CEventStore::TruncateEventTable");
    m_db.Execute(u"DELETE FROM monitor_event  WHERE sequence_num < ?", {bound});
}

void CEventStore::TruncateExceptionTable(std::int64_t bound)
{
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    CheckOpen("CEventStore::TruncateExceptionTable");
    m_db.Execute(u"DELETE FROM exception_new  WHERE sequence_num < ?", {bound});
}

void CEventStore::TruncateEventTableByDate()
{
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    CheckOpen("CEventStore::TruncateEventTableByDate");
    Log(qxlog::Info(), u"Checking for event records older than a year");
    const std::int64_t end = LoadCommitPoint(LastCommit).GetEndTime().Seconds;
    m_db.Execute(u"DELETE FROM monitor_event  WHERE time < ?", {end - kOneYearSeconds});
}

void CEventStore::TruncateExceptionTableByDate()
{
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    CheckOpen("CEventStore::TruncateExceptionTableByDate");
    Log(qxlog::Info(), u"Checking for exception records older than a year");
    const std::int64_t end = LoadCommitPoint(ExceptionCommit).GetEndTime().Seconds;
    m_db.Execute(u"DELETE FROM exception_new  WHERE time < ?", {end - kOneYearSeconds});
}

void CEventStore::TruncateIfNeeded()
{
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    CheckOpen("CEventStore::TruncateIfNeeded");
    Log(qxlog::Info(), u"Testing for EventStore truncation");
    m_lastTruncation = Now().Seconds;
    auto countOrZero = [](auto&& count) -> std::int64_t {
        try {
            return count();
        } catch (const std::exception&) {
            return 0; // already logged where it was raised
        }
    };
    const std::int64_t events = countOrZero([this] { return GetNumEvents(); });
    const std::int64_t exceptions = countOrZero([this] { return GetNumExceptions(); });
    const std::int64_t lastException = countOrZero([this] { return GetLastExceptionSeqNum(); });

    TruncateEventTableByDate();
    TruncateExceptionTableByDate();
    if (events > kMaxEvents) {
        Log(qxlog::Warn(), u"Number of events reached upper bound");
        std::int64_t lastEvent = 0;
        {
            std::lock_guard<std::recursive_mutex> queue(m_queueLock);
            lastEvent = m_lastSequenceNumber;
        }
        TruncateEventTable(lastEvent - kMaxEvents);
    }
    if (exceptions > kMaxExceptions) {
        Log(qxlog::Warn(), u"Number of exceptions reached upper bound");
        TruncateExceptionTable(lastException - kMaxExceptions);
    }
}

void CEventStore::TruncateDaily()
{
    const std::int64_t now = Now().Seconds;
    if (now - m_lastTruncation < kOneDaySeconds && now >= m_lastTruncation) return;
    try {
        TruncateIfNeeded();
    } catch (const std::exception& e) {
        m_lastTruncation = now; // tried today; the next try is tomorrow
        LogCaughtException(QX_HERE, &e, u"The daily truncation of the event store failed.");
    }
}
