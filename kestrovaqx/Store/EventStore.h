#pragma once
// The client's memory of what happened: the SQLite file "EventStore.dat" in the
// data folder holds every monitoring event, every exception record and the commit
// points that say how far each consumer has read.
//
// Saving an event or an exception only queues a typed row under the short queue
// lock; CommitEventStates writes the queued rows and the LastCommit point in one
// transaction under the database lock, so recorders never wait for the disk. A
// failed commit loses nothing: the rows go back in front of the queue. A row that
// can never be written (a constraint or data error) is dropped with an error log,
// so it cannot block every later commit.
//
// Locks: the database lock, then the queue lock (never the other way round). Both
// are re-entrant for the owning thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/QXLog.h"
#include "kestrovaqx/Store/CommitPoint.h"
#include "kestrovaqx/Store/EventRecord.h"
#include "kestrovaqx/Store/EventSink.h"
#include "kestrovaqx/Store/EventVisitor.h"
#include "kestrovaqx/Store/ExceptionRecord.h"
#include "kestrovaqx/Store/SQLiteDB.h"
#include "kestrovaqx/Store/TimeStamp.h"
#include "platform/base/Clock.h"
#include "platform/power/PowerStatus.h"

class CEventStore : public IEventSink {
    QX_CLASS_LOGGER("Store.CEventStore")

public:
    static constexpr const char16_t* kFileName = u"EventStore.dat";
    static constexpr std::int64_t kMaxEvents = 500000;
    static constexpr std::int64_t kMaxExceptions = 75000;
    static constexpr std::int64_t kOneYearSeconds = 31536000;
    // Rows kept in memory while commits fail (a full disk); beyond it the oldest go.
    static constexpr std::size_t kMaxPendingRows = 100000;

    // Reads the power status into the record; false with the thread's last error
    // set on failure.
    using PowerStatusSource = std::function<bool(SYSTEM_POWER_STATUS*)>;

    // One queued row, as it will be written.
    struct PendingRow {
        enum class Kind { Event, Exception };
        Kind kind = Kind::Event;
        std::int64_t sequenceNumber = 0; // events only
        CTimeStamp time;
        std::int32_t type = 0;  // the event type, or the exception code
        std::int32_t cause = 0; // events only
        std::u16string description; // exceptions only
        std::u16string user;        // exceptions only
    };

    // The process's store (process clock, real power status).
    static CEventStore& GetInstance();
    // Opens the process's store in the data folder unless it is open already.
    static CEventStore& InitInstance(const std::u16string& dataFolder);

    // A null clock means the process-wide clock; an empty source the machine's
    // power status.
    explicit CEventStore(plat::IClock* clock = nullptr, PowerStatusSource powerStatus = {});
    ~CEventStore() override;
    CEventStore(const CEventStore&) = delete;
    CEventStore& operator=(const CEventStore&) = delete;

    // Opens (creating when missing) folder/fileName, creates the tables and loads
    // LastCommit. A file that cannot be read as a sound store is renamed aside
    // with a time stamp and a new one is created (an exception record says so).
    void Open(const std::u16string& folder, const std::u16string& fileName);
    bool IsOpen() const;

    void StartStoringEvents(const CTimeStamp& time);
    void StopStoringEvents(std::int32_t cause, const CTimeStamp& time);
    bool IsStoringEvents() const;

    // Numbers and queues the event while storing (the record takes its number and,
    // when it has none, the current time); does nothing otherwise.
    void SaveEvent(CEventRecord& record);
    void SaveEvent(std::int32_t type, std::int32_t cause, const CTimeStamp& time) override;
    // Queues the exception (storing or not); a record without time takes the
    // current time. Texts are cut to 127 and 63 units.
    void SaveException(CExceptionRecord& record);
    void SaveException(CExceptionRecord&& record) { SaveException(record); }
    // Saves the event of the current power source (400 to 404).
    void RecordPowerSourceEvent();

    // Writes the queued rows and LastCommit (ended at the time, or now) in one
    // transaction.
    void CommitEventStates(const CTimeStamp& time);

    CCommitPoint GetLastCommitPoint() const;
    CCommitPoint LoadCommitPoint(std::u16string_view id);
    CCommitPoint LoadCommitPoint(std::int32_t id);
    // Writes the point with its tracked states, all or nothing. A point never
    // moves back: a point behind the stored one of its id is logged and not saved.
    void SaveCommitPoint(const CCommitPoint& point);
    void SaveCommitPointAs(std::int32_t id, CCommitPoint point);

    // Walks the events from `from` to `to`; returns the point reached. A `from`
    // at number 0 takes the first stored event. A `from` at or past `to` whose
    // event is gone returns `from` unchanged.
    CCommitPoint VisitEvents(CCommitPoint& from, const CCommitPoint& to, IEventVisitor& visitor);
    // The rows VisitEvents reads, from the first number (?1) to the last (?2):
    // sequence number, time, UTC offset (?3 where the row has none), type, cause.
    static constexpr const char16_t* kVisitEventsQuery =
        u"SELECT monitor_event.sequence_num, time, IFNULL(utc_offset, ?3), type, cause  FROM monitor_event  WHERE "
        u"monitor_event.sequence_num >= ?1 AND monitor_event.sequence_num <= ?2 ORDER BY monitor_event.sequence_num";
    // VisitEvents up to the CleanCommit point: readers see only checked events.
    CCommitPoint VisitCleanEvents(CCommitPoint& from, IEventVisitor& visitor);
    // Hands each stored exception after `from` to the visitor; returns the point
    // after the last one.
    CCommitPoint VisitExceptions(CCommitPoint from, IExceptionVisitor& visitor);

    // Checks the events since the last check; true when bad data was found (it is
    // then skipped by every reader). Truncates when needed.
    bool Clean();
    void MoveStateRollupCommitPoint();
    void MoveTransitionCommitPoints();

    std::int64_t GetNumEvents();
    std::int64_t GetNumExceptions();
    std::int64_t GetLastExceptionSeqNum();
    void TruncateEventTable(std::int64_t bound);
    void TruncateExceptionTable(std::int64_t bound);
    void TruncateEventTableByDate();
    void TruncateExceptionTableByDate();
    // Keeps the file bounded (a year of data, 500000 events, 75000 exceptions).
    // Runs at Open, at every Clean and, through the commits, once a day.
    void TruncateIfNeeded();

    // A copy of the queued rows, oldest first.
    std::vector<PendingRow> GetPendingRows() const;

    // For tests: called with the name of each step of a commit ("begin",
    // "insert", "savepoint", "commit point", "release", "commit") before it runs;
    // a step fails when the hook throws.
    void SetFaultHookForTesting(std::function<void(std::string_view step)> hook);
    // For tests: the connection's wait for another connection's locks and a hook
    // at each wait (CSQLiteDB::SetBusyTimeout, SetBusyHookForTesting).
    void SetBusyForTesting(std::chrono::milliseconds timeout, std::function<void(int attempt)> hook);

private:
    plat::IClock& Clock() const;
    CTimeStamp Now() const;
    void CheckOpen(const char* caller) const;
    void FaultPoint(std::string_view step) const;

    void OpenFile(const std::u16string& path);
    // Renames the file (and its journal) aside; returns the new file name.
    std::string SetAside(const std::u16string& path);
    void RecordStorageStart(CTimeStamp& start);
    void QueueRow(PendingRow row);
    void WriteRows(std::deque<PendingRow>& rows);
    void RequeueFront(std::deque<PendingRow>& rows);
    void DropOldest();
    void SaveCommitPointLocked(const CCommitPoint& point);
    std::int64_t CountQuery(std::u16string_view sql);
    static CEventRecord ReadEvent(CSQLiteRecordSet& rows);
    static std::int32_t ReadInt32(const CSQLiteRecordSet& row, int column);
    static std::int32_t ReadOffset(const CSQLiteRecordSet& row, int column);
    // Inline: a walk checks every row it reads.
    static std::int32_t CheckedInt32(std::int64_t value)
    {
        if (value < INT32_MIN || value > INT32_MAX) ThrowOutOfRange(false);
        return static_cast<std::int32_t>(value);
    }
    // An offset is at most a day either way.
    static std::int32_t CheckedOffset(std::int64_t value)
    {
        if (value < -24 * 60 || value > 24 * 60) ThrowOutOfRange(true);
        return static_cast<std::int32_t>(value);
    }
    [[noreturn]] static void ThrowOutOfRange(bool offset);
    void TruncateDaily();

    mutable std::recursive_mutex m_dbLock;
    mutable std::recursive_mutex m_queueLock;
    std::int64_t m_lastSequenceNumber = -1;
    CSQLiteDB m_db;
    bool m_storing = false;
    std::deque<PendingRow> m_pending;
    CCommitPoint m_lastCommit{LastCommit};

    plat::IClock* m_clock;
    PowerStatusSource m_powerStatus;
    std::function<void(std::string_view)> m_faultHook;
    std::int64_t m_lastTruncation = 0; // wall-clock seconds of the last truncation test
    std::size_t m_droppedRows = 0;
};
