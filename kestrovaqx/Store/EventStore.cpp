#include "kestrovaqx/Store/EventStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <limits>

#include "common/ErrorReporting.h"
#include "common/StringHelpers.h"
#include "platform/base/Text.h"
#include "platform/base/WinError.h"
#include "platform/files/CheckedFile.h"
#include "platform/files/TrustedFile.h"

namespace {

// The files SQLite keeps beside the store while it writes.
constexpr const char* kJournalSuffixes[] = {"-journal", "-wal", "-shm"};

constexpr const char16_t* kNotInitialized = u"The event store has not been intialized.";

constexpr const char16_t* kCreateStatements[] = {
    u"CREATE TABLE IF NOT EXISTS monitor_event ( sequence_num INTEGER NOT NULL PRIMARY KEY,  time INTEGER NOT "
    u"NULL,  utc_offset INTEGER,  type INTEGER NOT NULL,  cause INTEGER NOT NULL )",
    u"CREATE TABLE IF NOT EXISTS commit_points ( id TEXT NOT NULL PRIMARY KEY, high_seq_num INTEGER NOT NULL, "
    u"end_time INTEGER NOT NULL, end_utc_offset INTEGER ) ",
    u"CREATE TABLE IF NOT EXISTS last_known_states ( commit_point_id TEXT NOT NULL, type INTEGER NOT NULL, state "
    u"INTEGER NOT NULL, event_seq_num INTEGER, event_time INTEGER, event_utc_offset INTEGER, PRIMARY "
    u"KEY(commit_point_id, type) ) ",
    u"CREATE TABLE IF NOT EXISTS exception_new ( sequence_num INTEGER PRIMARY KEY AUTOINCREMENT, description TEXT "
    u"NOT NULL ,  time INTEGER NOT NULL,  utc_offset INTEGER, user TEXT NOT NULL,  type INTEGER NOT NULL )",
};

template <class... A>
std::u16string Format(std::u16string_view format, const A&... args)
{
    return CStringFormatter::Shared().Format(format, args...);
}

CSQLiteValue OffsetValue(const CTimeStamp& time)
{
    return time.IsOffsetSet() ? CSQLiteValue(time.UtcOffsetMinutes) : CSQLiteValue(nullptr);
}

int PrimaryCode(const CSQLLiteException& e) noexcept { return e.GetCode() & 0xFF; }

// A row that SQLite refuses for what it holds: writing it again cannot succeed.
bool IsPermanentRowError(const CSQLLiteException& e) noexcept
{
    const int code = PrimaryCode(e);
    return code == SQLITE_CONSTRAINT || code == SQLITE_MISMATCH || code == SQLITE_TOOBIG || code == SQLITE_RANGE;
}

// SQLite's own verdict that the file is not a sound database. Only this sets a
// store aside: anything else (no descriptors left, no permission, a full disk, a
// busy file) says nothing about its history, which must stay where it is.
// Raised by the open when the file's content fails its tests (already logged).
class CUnsoundStore : public CQuorlanException {
public:
    const char* what() const noexcept override { return "CUnsoundStore"; }
};

bool IsUnsoundFileError(const CSQLLiteException& e) noexcept
{
    const int code = PrimaryCode(e);
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

bool PathExists(const std::string& path) noexcept
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

} // namespace

CEventStore& CEventStore::GetInstance()
{
    static CEventStore instance;
    return instance;
}

CEventStore& CEventStore::InitInstance(const std::u16string& dataFolder)
{
    CEventStore& store = GetInstance();
    if (!store.IsOpen()) store.Open(dataFolder, kFileName);
    return store;
}

CEventStore::CEventStore(plat::IClock* clock, PowerStatusSource powerStatus)
    : m_clock(clock), m_powerStatus(powerStatus ? std::move(powerStatus) : PowerStatusSource(plat::GetSystemPowerStatus))
{
}

// Rows still queued are dropped with the store, as at any exit without a last
// commit; nothing is logged here because the logging system may be gone already.
CEventStore::~CEventStore() = default;

plat::IClock& CEventStore::Clock() const { return m_clock ? *m_clock : plat::Clock(); }

CTimeStamp CEventStore::Now() const
{
    return CTimeStamp(Clock().NowUnixSeconds(), CTimeStamp::GetUTCOffsetMins());
}

bool CEventStore::IsOpen() const
{
    std::lock_guard<std::recursive_mutex> queue(m_queueLock);
    return m_db.IsOpen();
}

void CEventStore::CheckOpen(const char* caller) const
{
    // m_db changes only under both locks, so either lock makes this read safe.
    if (!m_db.IsOpen()) {
        ThrowSanityFailure(CSourceLocation{__FILE__, caller, static_cast<std::uint32_t>(__LINE__)}, kNotInitialized);
    }
}

void CEventStore::FaultPoint(std::string_view step) const
{
    if (m_faultHook) m_faultHook(step);
}

void CEventStore::SetFaultHookForTesting(std::function<void(std::string_view step)> hook)
{
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    m_faultHook = std::move(hook);
}

// ---------------------------------------------------------------------------
// Opening

void CEventStore::Open(const std::u16string& folder, const std::u16string& fileName)
{
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    std::lock_guard<std::recursive_mutex> queue(m_queueLock);

    if (CreateDirectoryRecursive(folder) != 0) {
        const DWORD code = plat::Win32FromErrno(errno);
        ThrowOSError(QX_HERE, code ? code : ERROR_PATH_NOT_FOUND, u"Could not create the data folder {0:%s}.", folder);
    }
    const std::u16string path = JoinPath(folder, fileName);

    bool unsound = false;
    try {
        OpenFile(path);
    } catch (const CUnsoundStore& e) {
        LogCaughtException(QX_HERE, &e, u"The event store {0:%s} could not be read.", path);
        unsound = true;
    } catch (const CSQLLiteException& e) {
        if (!IsUnsoundFileError(e)) throw;
        LogCaughtException(QX_HERE, &e, u"The event store {0:%s} could not be read.", path);
        unsound = true;
    }
    if (unsound) {
        const std::u16string asideName = FromUtf8(SetAside(path));
        OpenFile(path);
        Log(qxlog::Error(), u"The event store {0:%s} was renamed to {1:%s} and a new event store was created.", path,
            asideName);
        CExceptionRecord note = MakeGeneralErrorException(
            Format(u"The event store could not be read; it was renamed to {0:%s} and a new one was created.", asideName));
        SaveException(note);
    }

    try {
        TruncateIfNeeded();
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Could not test the event store for truncation.");
    }
    m_lastTruncation = Now().Seconds;
}

void CEventStore::OpenFile(const std::u16string& path)
{
    const std::string utf8Path = ToUtf8(path);
    // SQLite opens its journals by name and would follow a link or block on a
    // FIFO there; whatever is in their place must be a plain file, or nothing.
    for (const char* suffix : kJournalSuffixes) {
        const std::string journal = utf8Path + suffix;
        std::u16string reason;
        DWORD code = plat::files::CheckPlainFileOrAbsent(journal, &reason);
        // A journal is played back into the store: another user's is never used.
        if (code == ERROR_SUCCESS) code = plat::files::CheckTrustedOwnerOrAbsent(journal, &reason);
        if (code != ERROR_SUCCESS) {
            ThrowOSError(QX_HERE, code, u"The event store's journal {0:%s} cannot be used: {1:%s}.", FromUtf8(journal),
                         reason);
        }
    }
    // The file is the owner's alone; create it so before SQLite does (SQLite gives
    // its journal the mode of the file). SQLite reads it a page at a time and the
    // row limits bound its size, so it has no size cap here.
    {
        // The store decides what the monitor reports and resumes from: another
        // user's file is refused and left as it is (its mode too, so before the
        // open sets it; the open file is judged again below).
        std::u16string reason;
        if (const DWORD code = plat::files::CheckTrustedOwnerOrAbsent(utf8Path, &reason); code != ERROR_SUCCESS)
            ThrowOSError(QX_HERE, code, u"Could not open the event store {0:%s}: {1:%s}.", path, reason);
        const plat::files::CheckedFile file = plat::files::CheckedFile::OpenForWrite(
            utf8Path, O_CREAT, 0600, std::numeric_limits<std::uint64_t>::max());
        if (!file) {
            ThrowOSError(QX_HERE, file.Error(), u"Could not open the event store {0:%s}: {1:%s}.", path, file.Reason());
        }
        if (const DWORD code = plat::files::CheckTrustedOwner(file.Descriptor(), &reason); code != ERROR_SUCCESS)
            ThrowOSError(QX_HERE, code, u"Could not open the event store {0:%s}: {1:%s}.", path, reason);
    }

    try {
        m_db.Open(path);
        for (const char16_t* statement : kCreateStatements) m_db.Execute(statement);
        // Every stored point must pass its test, or a reader would fail on it at
        // every upload. Content that SQLite reads but that fails a test makes the
        // file unsound; SQLite failing to read it is judged by its own code.
        CCommitPoint last;
        try {
            CSQLiteRecordSet check = m_db.ExecuteQuery(u"PRAGMA quick_check");
            if (check.IsEOF() || check.GetColType(0) != SQLITE_TEXT || check.GetColumnWSTR(0) != u"ok") {
                ThrowSanityFailure(QX_HERE, u"The event store failed its integrity check.");
            }
            for (std::int32_t id = CleanCommit; id <= AllNonUserStateCommit; ++id) LoadCommitPoint(id);
            last = LoadCommitPoint(LastCommit);
        } catch (const CSQLLiteException&) {
            throw;
        } catch (const CQuorlanException&) {
            throw CUnsoundStore();
        }
        m_lastCommit = last;
        m_lastSequenceNumber = last.GetHighSequenceNumber();
    } catch (...) {
        try {
            m_db.Close();
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"Could not close the event store.");
        }
        throw;
    }
}

std::string CEventStore::SetAside(const std::u16string& path)
{
    m_db.Close();
    const std::string utf8Path = ToUtf8(path);

    const std::time_t now = static_cast<std::time_t>(Now().Seconds);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    std::string aside = utf8Path + ".corrupt-" + stamp;
    for (int n = 1; PathExists(aside); ++n) aside = utf8Path + ".corrupt-" + stamp + "-" + std::to_string(n);

    if (::rename(utf8Path.c_str(), aside.c_str()) != 0) {
        const int err = errno;
        ThrowOSError(QX_HERE, plat::Win32FromErrno(err), u"Could not rename the event store {0:%s}.", path);
    }
    // A journal left by the old file must go with it: SQLite would otherwise play
    // it back into the new file.
    for (const char* suffix : kJournalSuffixes) {
        const std::string from = utf8Path + suffix;
        if (!PathExists(from)) continue;
        if (::rename(from.c_str(), (aside + suffix).c_str()) != 0 && ::unlink(from.c_str()) != 0) {
            const int err = errno;
            ThrowOSError(QX_HERE, plat::Win32FromErrno(err), u"Could not move the journal {0:%s} aside.",
                         FromUtf8(from));
        }
    }
    const auto slash = aside.find_last_of('/');
    return slash == std::string::npos ? aside : aside.substr(slash + 1);
}

// ---------------------------------------------------------------------------
// Storage start and stop

bool CEventStore::IsStoringEvents() const
{
    std::lock_guard<std::recursive_mutex> queue(m_queueLock);
    return m_storing;
}

void CEventStore::StartStoringEvents(const CTimeStamp& time)
{
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    std::lock_guard<std::recursive_mutex> queue(m_queueLock);
    if (m_storing) {
        Log(qxlog::Warn(), u"Redundant call to StartStoreEvents.");
        return;
    }
    CTimeStamp start = time;
    try {
        RecordStorageStart(start);
        Log(qxlog::Info(), u"Event storage was started.");
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Failed to start event storage.");
        try {
            StopStoringEvents(CauseNone, time);
        } catch (const std::exception& stopFailure) {
            LogCaughtException(QX_HERE, &stopFailure, u"Failed to record the stop of event storage.");
        }
    }
}

void CEventStore::RecordStorageStart(CTimeStamp& start)
{
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    std::lock_guard<std::recursive_mutex> queue(m_queueLock);
    const CCommitPoint last = m_lastCommit;
    m_storing = true;

    const auto processAge = static_cast<std::int64_t>(Clock().ProcessAge() / plat::kTicksPerSecond);
    const auto upTime = static_cast<std::int64_t>(Clock().SinceBoot() / plat::kTicksPerSecond);
    if (start.Seconds == 0) start = Now();

    const std::int64_t lastEnd = last.GetEndTime().Seconds;
    const bool freshBoot = upTime < 300 && lastEnd <= start.Seconds - upTime;
    const bool freshProcess = processAge < 300 && lastEnd <= start.Seconds - processAge;

    // The previous run left the machine on (or asleep) and recorded no stop.
    const std::int32_t cpu = last.GetStateValue(StateTypeCPU);
    if (cpu != StateUnknown && cpu != StateOff) {
        const CTimeStamp& end = last.GetEndTime();
        if (freshBoot) {
            SaveEvent(EventPowerOff, CauseNone, end);
        } else {
            SaveEvent(EventStorageStopped, CauseStopRecordedAtStart, end);
        }
        if (cpu == StateOn) {
            SaveException(freshBoot ? MakeImproperShutdownException(end) : MakeServiceCrashedException(end));
        } else {
            SaveException(MakeResumeFailedException(end));
        }
    }
    const std::int32_t offset = CTimeStamp::GetUTCOffsetMins();
    if (freshBoot) SaveEvent(EventPowerOn, CauseNone, CTimeStamp(start.Seconds - upTime, offset));
    if (freshProcess) SaveEvent(EventServiceStart, CauseNone, CTimeStamp(start.Seconds - processAge, offset));
    SaveEvent(EventStorageStarted, CauseNone, start);
    RecordPowerSourceEvent();
}

void CEventStore::StopStoringEvents(std::int32_t cause, const CTimeStamp& time)
{
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    std::lock_guard<std::recursive_mutex> queue(m_queueLock);
    // Storage ends even when the stop cannot be recorded.
    try {
        SaveEvent(EventStorageStopped, cause, time);
        if (cause == CauseMachineShutdown) SaveEvent(EventPowerOff, CauseNone, time);
        if (cause == CauseServiceStop) SaveEvent(EventServiceStop, CauseNone, time);
    } catch (...) {
        m_storing = false;
        throw;
    }
    m_storing = false;
}

void CEventStore::RecordPowerSourceEvent()
{
    SYSTEM_POWER_STATUS status;
    plat::SetLastError(0);
    if (!m_powerStatus(&status)) {
        ThrowOSError(QX_HERE, plat::GetLastError(), u"Error in GetSystemPowerStatus");
        return;
    }
    std::int32_t type = EventNotSpecified;
    switch (status.ACLineStatus) {
    case AC_LINE_OFFLINE: type = EventOnBattery; break;
    case AC_LINE_ONLINE:
        if (status.BatteryFlag & BATTERY_FLAG_CHARGING) {
            type = EventACCharging;
        } else if (status.BatteryFlag & BATTERY_FLAG_NO_BATTERY) {
            type = EventACNoBattery;
        } else {
            type = EventACCharged;
        }
        break;
    case AC_LINE_UNKNOWN: type = EventPowerSourceUnknown; break;
    default: return;
    }
    SaveEvent(type, CauseNone, CTimeStamp());
}

// ---------------------------------------------------------------------------
// Queueing

void CEventStore::SaveEvent(std::int32_t type, std::int32_t cause, const CTimeStamp& time)
{
    CEventRecord record(type, cause, time);
    SaveEvent(record);
}

void CEventStore::SaveEvent(CEventRecord& record)
{
    std::lock_guard<std::recursive_mutex> queue(m_queueLock);
    if (!m_storing) return;
    CheckOpen("CEventStore::SaveEvent");
    m_lastSequenceNumber = m_lastSequenceNumber == INT64_MAX ? 1 : m_lastSequenceNumber + 1;
    record.SetSequenceNumber(m_lastSequenceNumber);
    if (record.GetTime().Seconds == 0) record.SetTime(Now());
    record.SanityTest();

    PendingRow row;
    row.kind = PendingRow::Kind::Event;
    row.sequenceNumber = record.GetSequenceNumber();
    row.time = record.GetTime();
    row.type = record.GetEventType();
    row.cause = record.GetEventCause();
    QueueRow(std::move(row));
    m_lastCommit.ChangeByEvent(record);
}

void CEventStore::SaveException(CExceptionRecord& record)
{
    std::lock_guard<std::recursive_mutex> queue(m_queueLock);
    CheckOpen("CEventStore::SaveException");
    if (record.GetTime().Seconds == 0) record.SetTime(Now());

    PendingRow row;
    row.kind = PendingRow::Kind::Exception;
    row.time = record.GetTime();
    row.type = record.GetEventCause();
    row.description = std::u16string(plat::CutToUnits(record.GetDescription(), CExceptionRecord::kMaxDescription));
    row.user = std::u16string(plat::CutToUnits(record.GetUser(), CExceptionRecord::kMaxUser));
    QueueRow(std::move(row));
}

void CEventStore::QueueRow(PendingRow row)
{
    m_pending.push_back(std::move(row));
    while (m_pending.size() > kMaxPendingRows) DropOldest();
}

void CEventStore::RequeueFront(std::deque<PendingRow>& rows)
{
    m_pending.insert(m_pending.begin(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    rows.clear();
    while (m_pending.size() > kMaxPendingRows) DropOldest();
}

void CEventStore::DropOldest()
{
    m_pending.pop_front();
    ++m_droppedRows;
    // One line for the first loss and then one per thousand, not one per row.
    if (m_droppedRows == 1 || m_droppedRows % 1000 == 0) {
        Log(qxlog::Error(),
            u"The event store cannot write its queued rows; {0:%I64i} of the oldest rows have been dropped so that "
            u"at most {1:%I64i} are kept.",
            static_cast<std::int64_t>(m_droppedRows), static_cast<std::int64_t>(kMaxPendingRows));
    }
}

std::vector<CEventStore::PendingRow> CEventStore::GetPendingRows() const
{
    std::lock_guard<std::recursive_mutex> queue(m_queueLock);
    return std::vector<PendingRow>(m_pending.begin(), m_pending.end());
}

CCommitPoint CEventStore::GetLastCommitPoint() const
{
    std::lock_guard<std::recursive_mutex> queue(m_queueLock);
    return m_lastCommit;
}

void CEventStore::SetBusyForTesting(std::chrono::milliseconds timeout, std::function<void(int attempt)> hook)
{
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    m_db.SetBusyTimeout(timeout);
    m_db.SetBusyHookForTesting(std::move(hook));
}

// ---------------------------------------------------------------------------
// Committing

void CEventStore::CommitEventStates(const CTimeStamp& time)
{
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    std::deque<PendingRow> batch;
    CCommitPoint last;
    {
        // Only the swap happens under the queue lock: savers never wait for the disk.
        std::lock_guard<std::recursive_mutex> queue(m_queueLock);
        CheckOpen("CEventStore::CommitEventStates");
        batch.swap(m_pending);
        last = m_lastCommit;
    }
    try {
        FaultPoint("begin");
        m_db.Execute(u"BEGIN TRANSACTION commit_states");
        try {
            WriteRows(batch);
            if (last.GetHighSequenceNumber() != 0) {
                last.SetEndTime(time.Seconds != 0 ? time : Now());
                SaveCommitPointLocked(last);
            }
            FaultPoint("commit");
            m_db.Execute(u"COMMIT TRANSACTION commit_states");
        } catch (...) {
            try {
                m_db.Execute(u"ROLLBACK TRANSACTION commit_states");
            } catch (const std::exception& e) {
                LogCaughtException(QX_HERE, &e, u"Could not roll the failed commit back.");
            }
            throw;
        }
    } catch (...) {
        // Nothing was written: the rows go back in front of those queued since,
        // for the next commit, and the log says they wait.
        std::lock_guard<std::recursive_mutex> queue(m_queueLock);
        const std::size_t count = batch.size();
        RequeueFront(batch);
        if (count != 0)
            Log(qxlog::Warn(), u"The event store could not commit {0:%I64i} queued rows; they stay queued for the next "
                               u"commit",
                static_cast<std::int64_t>(count));
        throw;
    }
    if (last.GetHighSequenceNumber() != 0) {
        std::lock_guard<std::recursive_mutex> queue(m_queueLock);
        if (m_lastCommit.GetHighSequenceNumber() == last.GetHighSequenceNumber()) {
            m_lastCommit.SetEndTime(last.GetEndTime());
        }
    }
    TruncateDaily();
}

void CEventStore::WriteRows(std::deque<PendingRow>& rows)
{
    CSQLiteRecordSet insertEvent;
    CSQLiteRecordSet insertException;
    bool eventPrepared = false;
    bool exceptionPrepared = false;
    for (auto it = rows.begin(); it != rows.end();) {
        const PendingRow& row = *it;
        FaultPoint("insert");
        CSQLiteRecordSet* statement = nullptr;
        if (row.kind == PendingRow::Kind::Event) {
            if (!eventPrepared) {
                insertEvent = m_db.Prepare(u"INSERT INTO monitor_event ( sequence_num, time, utc_offset, type, cause ) "
                                           u"VALUES ( ?, ?, ?, ?, ? )");
                eventPrepared = true;
            }
            statement = &insertEvent;
            statement->Reset();
            statement->BindInt64(1, row.sequenceNumber);
            statement->BindInt64(2, row.time.Seconds);
            statement->Bind(3, OffsetValue(row.time));
            statement->BindInt64(4, row.type);
            statement->BindInt64(5, row.cause);
        } else {
            if (!exceptionPrepared) {
                insertException = m_db.Prepare(u"INSERT INTO exception_new ( sequence_num, description, time, "
                                               u"utc_offset, user, type ) VALUES ( NULL, ?, ?, ?, ?, ? )");
                exceptionPrepared = true;
            }
            statement = &insertException;
            statement->Reset();
            statement->BindText(1, row.description);
            statement->BindInt64(2, row.time.Seconds);
            statement->Bind(3, OffsetValue(row.time));
            statement->BindText(4, row.user);
            statement->BindInt64(5, row.type);
        }
        try {
            statement->Execute();
            ++it;
        } catch (const CSQLLiteException& e) {
            if (!IsPermanentRowError(e)) throw;
            // SQLite undid only this statement; the transaction goes on without
            // the row, which would fail again at every later commit.
            if (row.kind == PendingRow::Kind::Event) {
                Log(qxlog::Error(),
                    u"Dropping event {0:%I64i} (type {1:%d}, cause {2:%d}) that the event store refuses ({3:%d}).",
                    row.sequenceNumber, row.type, row.cause, e.GetCode());
            } else {
                Log(qxlog::Error(), u"Dropping an exception record (code {0:%d}) that the event store refuses ({1:%d}).",
                    row.type, e.GetCode());
            }
            it = rows.erase(it);
        }
    }
}

// ---------------------------------------------------------------------------
// Commit points

CCommitPoint CEventStore::LoadCommitPoint(std::int32_t id) { return LoadCommitPoint(CCommitPoint::CommitPointToString(id)); }

CCommitPoint CEventStore::LoadCommitPoint(std::u16string_view id)
{
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    CheckOpen("CEventStore::LoadCommitPoint");
    const std::int32_t numericId = CCommitPoint::StringToCommitPoint(id);
    const std::u16string key(id);

    std::int64_t sequenceNumber = 0;
    CTimeStamp endTime;
    {
        CSQLiteRecordSet row =
            m_db.ExecuteQuery(u"SELECT high_seq_num, end_time, end_utc_offset FROM commit_points WHERE id = ?", {key});
        if (row.IsEOF()) return CCommitPoint(numericId);
        sequenceNumber = row.GetColumnInt64(0);
        endTime.Seconds = row.IsNull(1) ? 0 : row.GetColumnInt64(1);
        endTime.UtcOffsetMinutes = row.IsNull(2) ? CTimeStamp::kOffsetNotSet : ReadOffset(row, 2);
    }

    // The tracked kinds start as Unknown at the point's own number and time; the
    // stored states replace them.
    CCommitPoint point;
    point.SetHighSequenceNumber(sequenceNumber);
    point.SetEndTime(endTime);
    point.SetId(numericId);
    CSQLiteRecordSet states = m_db.ExecuteQuery(u"SELECT type, state, event_seq_num, event_time, event_utc_offset FROM "
                                                u"last_known_states WHERE commit_point_id = ? ORDER BY type",
                                                {key});
    for (; !states.IsEOF(); states.Next()) {
        CTimeStamp time;
        time.Seconds = states.IsNull(3) ? 0 : states.GetColumnInt64(3);
        time.UtcOffsetMinutes = states.IsNull(4) ? CTimeStamp::kOffsetNotSet : ReadOffset(states, 4);
        const CSystemState state(ReadInt32(states, 0), ReadInt32(states, 1), states.GetColumnInt64(2), time);
        point.UpdateSystemState(state);
    }
    point.SanityTest();
    return point;
}

std::int32_t CEventStore::ReadInt32(const CSQLiteRecordSet& row, int column)
{
    return CheckedInt32(row.GetColumnInt64(column));
}

std::int32_t CEventStore::ReadOffset(const CSQLiteRecordSet& row, int column)
{
    return CheckedOffset(row.GetColumnInt64(column));
}

void CEventStore::ThrowOutOfRange(bool offset)
{
    ThrowSanityFailure(QX_HERE, offset ? u"Stored UTC offset out of range." : u"Stored value out of range.");
}

void CEventStore::SaveCommitPointAs(std::int32_t id, CCommitPoint point)
{
    point.SetId(id);
    SaveCommitPoint(point);
}

void CEventStore::SaveCommitPoint(const CCommitPoint& point)
{
    std::lock_guard<std::recursive_mutex> db(m_dbLock);
    SaveCommitPointLocked(point);
}

void CEventStore::SaveCommitPointLocked(const CCommitPoint& point)
{
    CheckOpen("CEventStore::SaveCommitPoint");
    point.SanityTest();
    const std::u16string id = CCommitPoint::CommitPointToString(point.GetId());
    {
        CSQLiteRecordSet stored = m_db.ExecuteQuery(u"SELECT high_seq_num FROM commit_points WHERE id = ?", {id});
        if (!stored.IsEOF() && stored.GetColumnInt64(0) > point.GetHighSequenceNumber()) {
            Log(qxlog::Warn(), u"Not moving the commit point {0:%s} back from {1:%I64i} to {2:%I64i}.", id,
                stored.GetColumnInt64(0), point.GetHighSequenceNumber());
            return;
        }
    }

    // A savepoint: the point and its states are written together, inside the
    // caller's transaction when there is one.
    FaultPoint("savepoint");
    m_db.Execute(u"SAVEPOINT save_commit_point");
    try {
        FaultPoint("commit point");
        m_db.Execute(u"REPLACE INTO commit_points (id, high_seq_num, end_time, end_utc_offset ) VALUES ( ?, ?, ?, ? )",
                     {id, point.GetHighSequenceNumber(), point.GetEndTime().Seconds, OffsetValue(point.GetEndTime())});
        FaultPoint("commit point");
        m_db.Execute(u"DELETE FROM last_known_states WHERE commit_point_id = ?", {id});
        for (const CSystemState& state : point.GetTrackedStates()) {
            FaultPoint("commit point");
            m_db.Execute(u"INSERT INTO last_known_states (commit_point_id, type, state, event_seq_num, event_time, "
                         u"event_utc_offset ) VALUES ( ?, ?, ?, ?, ?, ? )",
                         {id, state.GetType(), state.GetState(), state.GetSequenceNumber(), state.GetTime().Seconds,
                          OffsetValue(state.GetTime())});
        }
        FaultPoint("release");
        m_db.Execute(u"RELEASE SAVEPOINT save_commit_point");
    } catch (...) {
        try {
            m_db.Execute(u"ROLLBACK TO SAVEPOINT save_commit_point");
            m_db.Execute(u"RELEASE SAVEPOINT save_commit_point");
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"Could not roll the failed commit point back.");
        }
        throw;
    }
}
