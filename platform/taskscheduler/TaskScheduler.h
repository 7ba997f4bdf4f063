#pragma once
// The Task Scheduler 1.0 stand-in: work items that start a program at set days and
// times. See README.md for what it promises.
//
// The interfaces follow the COM-lite shape of platform/com (reference counted,
// CComPtr, HRESULTs with the Windows values); out parameters are CComPtr and
// strings are std::u16string, so nothing is freed by hand. Every call is
// thread-safe; a work item object is a snapshot taken by NewWorkItem or Activate
// that reaches the disk only through IPersistFile::Save.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"
#include "platform/com/Unknown.h"
#include "platform/nls/SystemTime.h"

// Work item flags.
inline constexpr DWORD TASK_FLAG_DISABLED = 0x4;
inline constexpr DWORD TASK_FLAG_HIDDEN = 0x200;
inline constexpr DWORD TASK_FLAG_SYSTEM_REQUIRED = 0x1000;

// Trigger flags.
inline constexpr DWORD TASK_TRIGGER_FLAG_HAS_END_DATE = 0x1;
inline constexpr DWORD TASK_TRIGGER_FLAG_DISABLED = 0x4;

// Days of the week of a weekly trigger.
inline constexpr WORD TASK_SUNDAY = 0x1;
inline constexpr WORD TASK_MONDAY = 0x2;
inline constexpr WORD TASK_TUESDAY = 0x4;
inline constexpr WORD TASK_WEDNESDAY = 0x8;
inline constexpr WORD TASK_THURSDAY = 0x10;
inline constexpr WORD TASK_FRIDAY = 0x20;
inline constexpr WORD TASK_SATURDAY = 0x40;

inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20;
inline constexpr DWORD TASK_MAX_RUN_TIME_INFINITE = 0xFFFFFFFFu;

// NewWorkItem on a name that exists.
inline constexpr HRESULT TS_E_WORK_ITEM_EXISTS = static_cast<HRESULT>(0x80070050u);
// Activate or Delete of a name that does not exist.
inline constexpr HRESULT TS_E_WORK_ITEM_NOT_FOUND = static_cast<HRESULT>(0x80070002u);

// Only the once, daily and weekly kinds are supported here; the others fail with
// E_NOTIMPL when set.
enum TASK_TRIGGER_TYPE : std::int32_t {
    TASK_TIME_TRIGGER_ONCE = 0,
    TASK_TIME_TRIGGER_DAILY = 1,
    TASK_TIME_TRIGGER_WEEKLY = 2,
    TASK_TIME_TRIGGER_MONTHLYDATE = 3,
    TASK_TIME_TRIGGER_MONTHLYDOW = 4,
    TASK_EVENT_TRIGGER_ON_IDLE = 5,
    TASK_EVENT_TRIGGER_AT_SYSTEMSTART = 6,
    TASK_EVENT_TRIGGER_AT_LOGON = 7,
};

struct DAILY {
    WORD DaysInterval;
};
struct WEEKLY {
    WORD WeeksInterval;
    WORD rgfDaysOfTheWeek;
};
union TRIGGER_TYPE_UNION {
    DAILY Daily;
    WEEKLY Weekly;
    DWORD Reserved[2];
};

// The trigger record; its size field must be kTaskTriggerSize.
struct TASK_TRIGGER {
    WORD cbTriggerSize = 0;
    WORD Reserved1 = 0;
    WORD wBeginYear = 0;
    WORD wBeginMonth = 0;
    WORD wBeginDay = 0;
    WORD wEndYear = 0;
    WORD wEndMonth = 0;
    WORD wEndDay = 0;
    WORD wStartHour = 0;
    WORD wStartMinute = 0;
    DWORD MinutesDuration = 0;
    DWORD MinutesInterval = 0;
    DWORD rgFlags = 0;
    TASK_TRIGGER_TYPE TriggerType = TASK_TIME_TRIGGER_ONCE;
    TRIGGER_TYPE_UNION Type{};
    WORD Reserved2 = 0;
    WORD wRandomMinutesInterval = 0;
};
inline constexpr WORD kTaskTriggerSize = 48;
static_assert(sizeof(TASK_TRIGGER) == kTaskTriggerSize);

struct ITaskTrigger : IUnknown {
    static constexpr IID kIID = MakeGuid("a35358ed-4f3d-4cd8-8fc9-1fb3a021d8bc");
    using Base = IUnknown;
    // E_INVALIDARG for a record that is not a valid once, daily or weekly trigger
    // (wrong size, bad date or time, an interval of 0, a weekly trigger without a
    // day, an end date before the begin date); SCHED_E_TRIGGER_NOT_FOUND when the
    // trigger was deleted from its work item.
    virtual HRESULT SetTrigger(const TASK_TRIGGER* trigger) = 0;
    virtual HRESULT GetTrigger(TASK_TRIGGER* trigger) = 0;
    // A readable description ("At 08:00 every Mon, Wed of every week, starting 2026-01-05").
    virtual HRESULT GetTriggerString(std::u16string* text) = 0;
};

struct IPersistFile : IUnknown {
    static constexpr IID kIID = MakeGuid("f762d8f3-c9ce-425b-814d-09219783222f");
    using Base = IUnknown;
    // Only the work item's own file is supported: fileName must be null.
    virtual HRESULT Save(const char16_t* fileName, BOOL remember) = 0;
    // The full path of the work item's file.
    virtual HRESULT GetCurFile(std::u16string* fileName) = 0;
};

struct ITask : IUnknown {
    static constexpr IID kIID = MakeGuid("51564040-e788-4c54-ab13-ec62b5ac38ea");
    using Base = IUnknown;
    // A new trigger (once, at the current local date and time) appended at *index.
    virtual HRESULT CreateTrigger(WORD* index, CComPtr<ITaskTrigger>& trigger) = 0;
    // SCHED_E_TRIGGER_NOT_FOUND for an index beyond the last; later triggers move up.
    virtual HRESULT DeleteTrigger(WORD index) = 0;
    virtual HRESULT GetTriggerCount(WORD* count) = 0;
    virtual HRESULT GetTrigger(WORD index, CComPtr<ITaskTrigger>& trigger) = 0;
    // Local time of the last start; SCHED_S_TASK_HAS_NOT_RUN (all fields 0) when none.
    virtual HRESULT GetMostRecentRunTime(SYSTEMTIME* time) = 0;
    // Local time of the next start after now; SCHED_S_TASK_NO_VALID_TRIGGERS without
    // triggers, SCHED_S_TASK_NO_MORE_RUNS when none comes (all fields 0 for both).
    virtual HRESULT GetNextRunTime(SYSTEMTIME* time) = 0;

    // Texts may not hold control characters (E_INVALIDARG). A password is never
    // stored; the stand-in only records whether one was given.
    virtual HRESULT SetAccountInformation(std::u16string_view account, const char16_t* password) = 0;
    virtual HRESULT GetAccountInformation(std::u16string* account) = 0;
    virtual HRESULT SetComment(std::u16string_view comment) = 0;
    virtual HRESULT GetComment(std::u16string* comment) = 0;
    virtual HRESULT SetFlags(DWORD flags) = 0;
    virtual HRESULT GetFlags(DWORD* flags) = 0;
    virtual HRESULT SetApplicationName(std::u16string_view application) = 0;
    virtual HRESULT GetApplicationName(std::u16string* application) = 0;
    virtual HRESULT SetParameters(std::u16string_view parameters) = 0;
    virtual HRESULT GetParameters(std::u16string* parameters) = 0;
    virtual HRESULT SetWorkingDirectory(std::u16string_view folder) = 0;
    virtual HRESULT GetWorkingDirectory(std::u16string* folder) = 0;
    virtual HRESULT SetPriority(DWORD priority) = 0;
    virtual HRESULT GetPriority(DWORD* priority) = 0;
    virtual HRESULT SetMaxRunTime(DWORD milliseconds) = 0;
    virtual HRESULT GetMaxRunTime(DWORD* milliseconds) = 0;
};

struct IEnumWorkItems : IUnknown {
    static constexpr IID kIID = MakeGuid("3cbe06a8-1080-4efc-8eb2-a2fb43b77650");
    using Base = IUnknown;
    // Up to `count` file names ("<name>.job") of the work items that existed when
    // the enumeration began; S_OK when that many came, S_FALSE when fewer.
    virtual HRESULT Next(ULONG count, std::vector<std::u16string>* names, ULONG* fetched) = 0;
    virtual HRESULT Reset() = 0;
};

struct ITaskScheduler : IUnknown {
    static constexpr IID kIID = MakeGuid("b90ffd1b-c8cb-4cdc-a7aa-ae7adbdeac7f");
    using Base = IUnknown;
    // Names may carry the ".job" of their file name; they are one file name (no
    // '/', '\\' or control characters, not starting with '.'), else
    // HRESULT_FROM_WIN32(ERROR_INVALID_NAME).
    //
    // A new, unsaved work item; TS_E_WORK_ITEM_EXISTS when one of the name exists.
    virtual HRESULT NewWorkItem(std::u16string_view name, CComPtr<ITask>& task) = 0;
    // The saved work item; TS_E_WORK_ITEM_NOT_FOUND when there is none, and
    // HRESULT_FROM_WIN32(ERROR_INVALID_DATA) when its file cannot be read.
    virtual HRESULT Activate(std::u16string_view name, CComPtr<ITask>& task) = 0;
    // TS_E_WORK_ITEM_NOT_FOUND when there is none.
    virtual HRESULT Delete(std::u16string_view name) = 0;
    virtual HRESULT Enum(CComPtr<IEnumWorkItems>& items) = 0;
};

namespace plat {

// The service name of the Task Scheduler (its runner, TaskRunner.h).
inline constexpr std::u16string_view kTaskSchedulerServiceName = u"Schedule";

// The Task Scheduler object. Times (next run, default trigger dates) are read from
// the clock, which must outlive the object.
HRESULT CreateTaskScheduler(CComPtr<ITaskScheduler>& scheduler, const IClock& clock = Clock());

// The folder that holds the work items: StatePath("Tasks").
std::string WorkItemFolder();

// The first start of the trigger strictly after `after` (UTC), or 0 when none comes.
// Trigger times are local times.
FILETIME NextTriggerStart(const TASK_TRIGGER& trigger, FILETIME after);

// Local time conversions under $TZ.
SYSTEMTIME LocalSystemTimeFromFileTime(FILETIME time);
// The local date and time (milliseconds included) as UTC; 0 for a time that cannot
// be represented.
FILETIME FileTimeFromLocalSystemTime(const SYSTEMTIME& time);

namespace tstest {

enum class TsOp {
    Create,
    NewWorkItem,
    Activate,
    Delete,
    Enum,
    Next,
    SetAccountInformation,
    SetComment,
    SetFlags,
    SetApplicationName,
    SetMaxRunTime,
    SetParameters,
    SetPriority,
    SetWorkingDirectory,
    CreateTrigger,
    DeleteTrigger,
    SetTrigger,
    GetTriggerString,
    QueryPersistFile,
    Save,
    GetMostRecentRunTime,
    GetNextRunTime,
};

// The next `count` calls of the kind (count < 0: every call until cleared) fail
// with the HRESULT and change nothing. Process-wide.
void InjectFailure(TsOp op, HRESULT hr, int count = 1);
void ClearInjectedFailures();

// Records a start of the saved work item at the time, as the runner does.
HRESULT SetMostRecentRunTime(std::u16string_view name, FILETIME time);

} // namespace tstest

} // namespace plat
