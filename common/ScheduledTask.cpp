#include "common/ScheduledTask.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <system_error>
#include <typeinfo>

#include "common/ErrorReporting.h"
#include "common/SCException.h"
#include "common/Scheduler.h"
#include "common/StringHelpers.h"
#include "platform/com/Apartment.h"
#include "platform/files/TrustedFile.h"
#include "platform/scm/Scm.h"
#include "platform/taskscheduler/TaskScheduler.h"

namespace {

// A Task Scheduler call that failed: the step's name and its HRESULT.
struct StepFailed {
    const char16_t* step;
    HRESULT hr;
};

void Require(HRESULT hr, const char16_t* step)
{
    if (FAILED(hr)) throw StepFailed{step, hr};
}

std::uint32_t Hex(HRESULT hr) { return static_cast<std::uint32_t>(hr); }

// The work item as the Task Scheduler holds it now; a failed step raises StepFailed.
CComPtr<ITask> ActivateWorkItem(const std::u16string& name, const plat::IClock& clock)
{
    CComPtr<ITaskScheduler> scheduler;
    Require(plat::CreateTaskScheduler(scheduler, clock), u"ITaskScheduler");
    CComPtr<ITask> task;
    Require(scheduler->Activate(name, task), u"ITaskScheduler->Activate");
    return task;
}

// Closes a service control manager handle when it goes.
class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE handle) : m_handle(handle) {}
    ~ServiceHandle()
    {
        if (m_handle) plat::CloseServiceHandle(m_handle);
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    SC_HANDLE Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    SC_HANDLE m_handle;
};

// The difference scheduled - now in whole milliseconds, truncated toward zero; a
// difference below one millisecond that is not zero counts as one.
std::int64_t DifferenceMs(FILETIME scheduled, FILETIME now)
{
    std::int64_t ticks = static_cast<std::int64_t>(scheduled) - static_cast<std::int64_t>(now);
    std::int64_t ms = ticks / static_cast<std::int64_t>(plat::kTicksPerMillisecond);
    if (ms == 0 && ticks != 0) ms = ticks > 0 ? 1 : -1;
    return ms;
}

std::int64_t Abs(std::int64_t value) { return value < 0 ? -value : value; }

// The day bits of the schedule (bit 0 Monday ... bit 6 Sunday) as the trigger's
// (Sunday 0x1, Monday 0x2 ... Saturday 0x40).
WORD TriggerDays(std::uint8_t daysOfWeek)
{
    static constexpr WORD kMap[7] = {TASK_MONDAY, TASK_TUESDAY, TASK_WEDNESDAY, TASK_THURSDAY,
                                     TASK_FRIDAY, TASK_SATURDAY, TASK_SUNDAY};
    WORD days = 0;
    for (int bit = 0; bit < 7; ++bit)
        if (daysOfWeek & (1u << bit)) days |= kMap[bit];
    return days;
}

TASK_TRIGGER BuildTrigger(const TaskSchedule& s)
{
    TASK_TRIGGER t;
    t.cbTriggerSize = kTaskTriggerSize;
    t.wBeginYear = s.beginYear;
    t.wBeginMonth = s.beginMonth;
    t.wBeginDay = s.beginDay;
    if (s.hasEndDate) {
        t.rgFlags = TASK_TRIGGER_FLAG_HAS_END_DATE;
        t.wEndYear = s.endYear;
        t.wEndMonth = s.endMonth;
        t.wEndDay = s.endDay;
    }
    t.wStartHour = s.startHour;
    t.wStartMinute = s.startMinute;
    t.TriggerType = TASK_TIME_TRIGGER_ONCE;
    if (s.recurring && s.recurrence == kTaskRecurrenceDaily) {
        t.TriggerType = TASK_TIME_TRIGGER_DAILY;
        t.Type.Daily.DaysInterval = 1;
    } else if (s.recurring && s.recurrence == kTaskRecurrenceWeekly) {
        t.TriggerType = TASK_TIME_TRIGGER_WEEKLY;
        t.Type.Weekly.WeeksInterval = 1;
        t.Type.Weekly.rgfDaysOfTheWeek = TriggerDays(s.daysOfWeek);
    }
    return t;
}

// The work item's name as "<prefix> <number>" (its file name's ".job" allowed); false
// for any other name, which is no work item of the prefix's owner.
bool ParseWorkItemId(std::u16string_view name, std::u16string_view prefix, std::int32_t& id)
{
    if (name.size() < prefix.size() + 2 || name.substr(0, prefix.size()) != prefix || name[prefix.size()] != u' ')
        return false;
    std::u16string_view rest = name.substr(prefix.size() + 1);
    if (rest.size() > 4 && rest.substr(rest.size() - 4) == u".job") rest.remove_suffix(4);
    if (rest.empty() || rest.size() > 10) return false;
    std::int64_t value = 0;
    for (char16_t c : rest) {
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + (c - u'0');
    }
    if (value > INT32_MAX) return false;
    id = static_cast<std::int32_t>(value);
    return true;
}

std::u16string LastPathComponent(const std::u16string& path)
{
    std::size_t slash = path.find_last_of(u"/\\");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

} // namespace

CScheduledTask::CScheduledTask(CScheduler* scheduler, std::u16string installFolder, const TaskSchedule& schedule,
                               std::shared_ptr<IQWTask> work, std::u16string name, const plat::IClock& clock)
    : m_scheduler(scheduler), m_schedule(schedule), m_work(std::move(work)), m_installFolder(std::move(installFolder)),
      m_baseName(std::move(name)), m_clock(clock)
{
}

CScheduledTask::~CScheduledTask()
{
    CCriticalSectionLock lock(m_cs);
    if (!m_workItemFileName.empty()) {
        try {
            DeleteWorkItem(m_workItemFileName, m_clock);
        } catch (const CSCException&) {
            // Logged where it failed; the owner's next cleanup removes the orphan.
        } catch (...) {
            LogCaughtExceptionA(QX_HERE, nullptr, "Could not delete the work item of a scheduled task.");
        }
    }
}

std::u16string CScheduledTask::TriggerProgramPath(const std::u16string& installFolder)
{
    return JoinPath(JoinPath(installFolder, u"bin"), u"Jostlet");
}

void CScheduledTask::CheckTriggerProgram(const std::u16string& installFolder)
{
    std::u16string program = TriggerProgramPath(installFolder);
    if (installFolder.empty() || installFolder.front() != u'/') {
        Log(qxlog::Error(), u"Refusing to schedule the work item: the trigger program {0:%s} is not an absolute path.",
            program);
        throw CSCException(u"The trigger program's path is not absolute");
    }
    // The work item runs the program as this account: nobody else may change it or
    // put another in its place. A program not installed yet only fails its starts.
    std::u16string folder = JoinPath(installFolder, u"bin");
    const plat::files::TrustedFile file = plat::files::TrustedFile::Open(ToUtf8(program));
    switch (file.Fault()) {
    case plat::files::TrustFault::None:
    case plat::files::TrustFault::Missing: return;
    case plat::files::TrustFault::FolderMissing:
    case plat::files::TrustFault::FolderUnusable:
        Log(qxlog::Error(), u"Refusing to schedule the work item: the folder {0:%s} of the trigger program cannot be "
                            u"checked, error={1:%d}",
            folder, file.Error());
        throw CSCException(u"The trigger program's folder cannot be checked");
    case plat::files::TrustFault::FolderOwner:
    case plat::files::TrustFault::FolderWritable:
        Log(qxlog::Error(), u"Refusing to schedule the work item: the folder {0:%s} of the trigger program can be "
                            u"written by other users.",
            folder);
        throw CSCException(u"The trigger program's folder can be written by other users");
    default:
        Log(qxlog::Error(), u"Refusing to schedule the work item: the trigger program {0:%s} is not trusted: {1:%s}.",
            program, file.Reason());
        throw CSCException(u"The trigger program is not trusted");
    }
}

void CScheduledTask::SetTaskId(std::int32_t id)
{
    // Ids are never reused and the service registers its profile tasks every day,
    // so the names take ids of any length.
    m_id = id;
    m_workItemName = m_baseName + u" " + IntToString(id);
    Log(qxlog::Debug(), u"Task name = {0:%s}", m_workItemName);
    m_eventName = kEventPrefix + IntToString(id);
    Log(qxlog::Debug(), u"Event name = {0:%s}", m_eventName);

    // Only the work item's program (which runs as this account) may set the event:
    // it is created owner-only, and never shared with an object someone else made.
    m_event.reset(plat::sync::CreateEvent(false, false, m_eventName));
    if (!m_event) {
        DWORD error = plat::GetLastError();
        LogOSErrorA(QX_HERE, error, "CreateEvent");
        Log(qxlog::Error(), u"Could not create scheduled task event handle for task with name {0:%s}, error={1:%d}",
            m_workItemName, error);
        throw CSCException(u"Could not create scheduled task event handle for task");
    }
    CreateTask();
    Log(qxlog::Debug(), u"CScheduledTask::SetTaskId() -> Scheduled new task named {0:%s} with id {1:%d}",
        m_workItemName, m_id);
}

void CScheduledTask::EnsureSchedulerServiceRunning()
{
    ServiceHandle manager(plat::OpenSCManager({}, {}, SC_MANAGER_CONNECT));
    if (!manager) {
        Log(qxlog::Error(), u"Could not open the service control manager to start Microsoft Task Scheduler, error={0:%d}",
            plat::GetLastError());
        throw CSCException(u"Could not open the service control manager to start Microsoft Task Scheduler");
    }
    ServiceHandle service(
        plat::OpenService(manager.Get(), plat::kTaskSchedulerServiceName, SERVICE_QUERY_STATUS | SERVICE_START));
    if (!service) {
        Log(qxlog::Error(), u"Could not open Microsoft Task Scheduler service, error={0:%d}", plat::GetLastError());
        throw CSCException(u"Could not open Microsoft Task Scheduler service");
    }
    SERVICE_STATUS status;
    if (!plat::QueryServiceStatus(service.Get(), &status)) {
        Log(qxlog::Error(), u"Could not query Microsoft Task Scheduler service status, error={0:%d}",
            plat::GetLastError());
        throw CSCException(u"Could not query Microsoft Task Scheduler service status");
    }
    if (status.dwCurrentState == SERVICE_RUNNING) return;
    // Someone else starting it at the same moment is as good as our own start.
    if (!plat::StartService(service.Get(), 0, nullptr) && plat::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        Log(qxlog::Error(), u"Could not start Microsoft Task Scheduler service, error={0:%d}", plat::GetLastError());
        throw CSCException(u"Could not start Microsoft Task Scheduler service");
    }
}

void CScheduledTask::CreateTask()
{
    const char16_t* step = u"ITaskScheduler";
    try {
        EnsureSchedulerServiceRunning();
        CComPtr<ITaskScheduler> scheduler;
        Require(plat::CreateTaskScheduler(scheduler, m_clock), step);

        CComPtr<ITask> task;
        HRESULT hr = scheduler->NewWorkItem(m_workItemName, task);
        if (hr == TS_E_WORK_ITEM_EXISTS) {
            Require(scheduler->Activate(m_workItemName, task), u"ITaskScheduler->Activate");
        } else {
            Require(hr, u"ITaskScheduler->NewWorkItem");
        }

        Require(task->SetAccountInformation(u"", nullptr), u"ITask->SetAccountInformation");
        Require(task->SetComment(kComment), u"ITask->SetComment");
        DWORD flags = TASK_FLAG_HIDDEN | (m_schedule.wakeComputer ? TASK_FLAG_SYSTEM_REQUIRED : 0);
        Log(qxlog::Debug(), u"Task Flags = 0x{0:%x}", flags);
        Require(task->SetFlags(flags), u"ITask->SetFlags");
        Require(task->SetApplicationName(TriggerProgramPath(m_installFolder)), u"ITask->SetApplicationName");
        Require(task->SetMaxRunTime(TASK_MAX_RUN_TIME_INFINITE), u"ITask->SetMaxRunTime");
        Log(qxlog::Debug(), u"Task Parameters = '{0:%s}'", m_eventName);
        Require(task->SetParameters(m_eventName), u"ITask->SetParameters");
        Require(task->SetPriority(NORMAL_PRIORITY_CLASS), u"ITask->SetPriority");
        Require(task->SetWorkingDirectory(JoinPath(m_installFolder, u"bin")), u"ITask->SetWorkingDirectory");

        // A reused work item may carry an earlier owner's schedule and postponement:
        // all of it goes, or a later postponement would replace the wrong trigger.
        WORD count = 0;
        while (task->GetTriggerCount(&count) == S_OK && count > 0)
            if (FAILED(task->DeleteTrigger(0))) break;
        WORD index = 0;
        CComPtr<ITaskTrigger> trigger;
        Require(task->CreateTrigger(&index, trigger), u"ITask->CreateTrigger");
        TASK_TRIGGER record = BuildTrigger(m_schedule);
        Require(trigger->SetTrigger(&record), u"ITaskTrigger->SetTrigger");
        std::u16string text;
        Require(trigger->GetTriggerString(&text), u"ITaskTrigger->GetTriggerString");
        Log(qxlog::Info(), u"Task trigger for task {0:%s}: {1:%s}", m_workItemName, text);

        CComPtr<IPersistFile> file;
        Require(task.QueryInterface(file), u"IPersistFile");
        Require(file->Save(nullptr, TRUE_), u"IPersistFile->Save");
        std::u16string path;
        Require(file->GetCurFile(&path), u"IPersistFile->GetCurFile");
        CCriticalSectionLock lock(m_cs);
        m_workItemFileName = LastPathComponent(path);
    } catch (const StepFailed& failed) {
        Log(qxlog::Error(),
            u"Could not create task in Microsoft Task Scheduler, task with name {0:%s}, loc={1:%s}, error=0x{2:%lx}",
            m_workItemName, failed.step, Hex(failed.hr));
        throw CSCException(u"Could not create task in Microsoft Task Scheduler");
    }
}

void CScheduledTask::Execute()
{
    if (m_runInProgress.exchange(true)) {
        Log(qxlog::Warn(), u"Task {0:%s} (ID={1:%d}) is still running from an earlier start; this start is skipped.",
            m_workItemName, m_id);
        return;
    }
    std::shared_ptr<CScheduledTask> self = shared_from_this();
    try {
        m_scheduler->GetWorkItemRuns().Start([self] {
            self->ExecuteTask();
            self->m_runInProgress = false;
        });
    } catch (const std::system_error& e) {
        m_runInProgress = false;
        Log(qxlog::Error(), u"Unable to start scheduled task execute thread, error={0:%d}", e.code().value());
    }
}

SYSTEMTIME CScheduledTask::ClosestScheduledTime(const SYSTEMTIME& reference, bool before) const
{
    const FILETIME referenceTime = plat::FileTimeFromLocalSystemTime(reference);
    // The candidate's date, kept at noon so a move by one day never meets a clock change.
    std::tm day{};
    day.tm_year = reference.wYear - 1900;
    day.tm_mon = reference.wMonth - 1;
    day.tm_mday = reference.wDay;
    day.tm_hour = 12;
    day.tm_isdst = -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::tm normalised = day;
        if (std::mktime(&normalised) == static_cast<std::time_t>(-1)) break;
        day = normalised;
        day.tm_hour = 12;
        day.tm_isdst = -1;

        SYSTEMTIME candidate;
        candidate.wYear = static_cast<WORD>(day.tm_year + 1900);
        candidate.wMonth = static_cast<WORD>(day.tm_mon + 1);
        candidate.wDay = static_cast<WORD>(day.tm_mday);
        candidate.wDayOfWeek = static_cast<WORD>(day.tm_wday);
        candidate.wHour = m_schedule.startHour;
        candidate.wMinute = m_schedule.startMinute;
        candidate.wSecond = m_schedule.startSecond;

        // Monday is bit 0 ... Sunday bit 6.
        unsigned bit = (static_cast<unsigned>(day.tm_wday) + 6) % 7;
        bool dayScheduled = m_schedule.recurrence != kTaskRecurrenceWeekly || (m_schedule.daysOfWeek & (1u << bit)) != 0;
        if (dayScheduled) {
            FILETIME candidateTime = plat::FileTimeFromLocalSystemTime(candidate);
            if (before ? candidateTime <= referenceTime : candidateTime >= referenceTime) return candidate;
        }
        day.tm_mday += before ? -1 : 1;
    }
    ThrowSanityFailure(QX_HERE, u"Failed to determine the next run time for our scheduled task.");
}

void CScheduledTask::ExecuteTask()
{
    Log(qxlog::Info(), u"Windows Task Scheduler triggered task {0:%s}.", m_workItemName);
    HRESULT hr = plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        Log(qxlog::Error(), u"Could not start up COM to execute task with name {0:%s}, error=0x{1:%lx}", m_workItemName,
            Hex(hr));
        return;
    }
    try {
        const FILETIME now = m_clock.Now();
        const SYSTEMTIME local = plat::LocalSystemTimeFromFileTime(now);
        std::int64_t before = DifferenceMs(plat::FileTimeFromLocalSystemTime(ClosestScheduledTime(local, true)), now);
        std::int64_t after = DifferenceMs(plat::FileTimeFromLocalSystemTime(ClosestScheduledTime(local, false)), now);
        std::int64_t difference = Abs(before) <= Abs(after) ? before : after;
        {
            CCriticalSectionLock lock(m_cs);
            if (m_postponed.wYear != 0) {
                std::int64_t postponed = DifferenceMs(plat::FileTimeFromLocalSystemTime(m_postponed), now);
                if (Abs(postponed) < Abs(difference)) difference = postponed;
            }
        }

        if (Abs(difference) >= kRunWindowMs) {
            Log(qxlog::Warn(), u"Skipping task {0:%s} (ID={1:%d}) since we are {2:%i} minutes from the correct time.",
                m_workItemName, m_id, static_cast<std::int32_t>(difference / 60000));
        } else if (m_work == nullptr) {
            Log(qxlog::Error(), u"m_pTask is null");
        } else {
            // This run's own reference: the work outlives a removal during Prompt.
            const std::shared_ptr<IQWTask> work = m_work;
            TaskPromptResult answer;
            answer.action = 0;
            answer.hours = 0;
            work->Prompt(answer);
            if (!m_scheduler->IsTaskRegistered(m_id)) {
                // Removed (or the scheduler shut down) while the work was asking.
                Log(qxlog::Info(), u"Task {0:%s} was removed while it ran; its answer is not acted on.",
                    m_workItemName);
            } else if (answer.action == 0) {
                work->DoIt();
            } else if (answer.action == 1) {
                Postpone(answer.hours, now);
            } else if (answer.action != 2) {
                Log(qxlog::Warn(), u"Task {0:%s} gave the unknown answer {1:%d}; this start is skipped.",
                    m_workItemName, answer.action);
            }
        }
    } catch (const CSCException& e) {
        Log(qxlog::Error(), u"Could not execute task with name {0:%s}, error={1:%s}", m_workItemName, e.GetMessage());
    } catch (const std::exception& e) {
        Log(qxlog::Error(), u"Could not execute task with name {0:%s}, error={1:%S}", m_workItemName, e.what());
    } catch (...) {
        Log(qxlog::Error(), u"Could not execute task with name {0:%s}, error={1:%s}", m_workItemName,
            u"unknown exception");
    }
    plat::CoUninitialize();
}

void CScheduledTask::Postpone(std::int32_t hours, FILETIME now)
{
    SYSTEMTIME last;
    HRESULT hr = GetMostRecentRunTime(last);
    // A start the Task Scheduler did not record counts from now.
    FILETIME base = hr == SCHED_S_TASK_HAS_NOT_RUN ? now : plat::FileTimeFromLocalSystemTime(last);
    FILETIME target = static_cast<FILETIME>(static_cast<std::int64_t>(base) +
                                            static_cast<std::int64_t>(hours) * 3600 *
                                                static_cast<std::int64_t>(plat::kTicksPerSecond));
    if (m_schedule.recurring) {
        SYSTEMTIME next;
        // Without a next run (the schedule has ended) nothing comes first.
        if (GetNextRunTime(next) == S_OK && target >= plat::FileTimeFromLocalSystemTime(next)) {
            Log(qxlog::Info(), u"Task {0:%s} is not postponed by {1:%d} hours: its next scheduled run comes first.",
                m_workItemName, hours);
            return;
        }
    }
    SetNextRunTime(plat::LocalSystemTimeFromFileTime(target));
}

HRESULT CScheduledTask::GetMostRecentRunTime(SYSTEMTIME& time)
{
    EnsureSchedulerServiceRunning();
    try {
        CComPtr<ITask> task = ActivateWorkItem(m_workItemName, m_clock);
        HRESULT hr = task->GetMostRecentRunTime(&time);
        Require(hr, u"ITask->GetMostRecentRunTime");
        return hr;
    } catch (const StepFailed& failed) {
        Log(qxlog::Error(),
            u"Could not get most recent run time for task from Microsoft Task Scheduler, task with name {0:%s}, "
            u"loc={1:%s}, error=0x{2:%lx}",
            m_workItemName, failed.step, Hex(failed.hr));
        throw CSCException(u"Could not get most recent run time for task from Microsoft Task Scheduler");
    }
}

HRESULT CScheduledTask::GetNextRunTime(SYSTEMTIME& time)
{
    EnsureSchedulerServiceRunning();
    try {
        CComPtr<ITask> task = ActivateWorkItem(m_workItemName, m_clock);
        HRESULT hr = task->GetNextRunTime(&time);
        Require(hr, u"ITask->GetNextRunTime");
        return hr;
    } catch (const StepFailed& failed) {
        Log(qxlog::Error(),
            u"Could not get next run time for task from Microsoft Task Scheduler, task with name {0:%s}, loc={1:%s}, "
            u"error=0x{2:%lx}",
            m_workItemName, failed.step, Hex(failed.hr));
        throw CSCException(u"Could not get next run time for task from Microsoft Task Scheduler");
    }
}

void CScheduledTask::SetNextRunTime(const SYSTEMTIME& time)
{
    EnsureSchedulerServiceRunning();
    try {
        CComPtr<ITask> task = ActivateWorkItem(m_workItemName, m_clock);
        task->DeleteTrigger(1); // an earlier postponement; there may be none
        WORD index = 0;
        CComPtr<ITaskTrigger> trigger;
        Require(task->CreateTrigger(&index, trigger), u"ITask->CreateTrigger");
        TASK_TRIGGER once;
        once.cbTriggerSize = kTaskTriggerSize;
        once.wBeginYear = time.wYear;
        once.wBeginMonth = time.wMonth;
        once.wBeginDay = time.wDay;
        once.wStartHour = time.wHour;
        once.wStartMinute = time.wMinute;
        once.TriggerType = TASK_TIME_TRIGGER_ONCE;
        Require(trigger->SetTrigger(&once), u"ITaskTrigger->SetTrigger");
        CComPtr<IPersistFile> file;
        Require(task.QueryInterface(file), u"IPersistFile");
        Require(file->Save(nullptr, TRUE_), u"IPersistFile->Save");
    } catch (const StepFailed& failed) {
        Log(qxlog::Error(),
            u"Could not set next run time for task from Microsoft Task Scheduler, task with name {0:%s}, loc={1:%s}, "
            u"error=0x{2:%lx}",
            m_workItemName, failed.step, Hex(failed.hr));
        throw CSCException(u"Could not set next run time for task from Microsoft Task Scheduler");
    }
    CCriticalSectionLock lock(m_cs);
    m_postponed = time;
}

void CScheduledTask::DeleteWorkItem(const std::u16string& name, const plat::IClock& clock)
{
    const char16_t* step = u"ITaskScheduler";
    try {
        CComPtr<ITaskScheduler> scheduler;
        HRESULT hr = plat::CreateTaskScheduler(scheduler, clock);
        if (FAILED(hr)) {
            Log(qxlog::Warn(), u"Cannot create ITaskScheduler hr = 0x{0:%lx}", Hex(hr));
            EnsureSchedulerServiceRunning();
            Require(plat::CreateTaskScheduler(scheduler, clock), step);
        }
        step = u"ITaskScheduler->Delete";
        hr = scheduler->Delete(name);
        if (hr == TS_E_WORK_ITEM_NOT_FOUND) {
            Log(qxlog::Warn(), u"Cannot delete task because it does not exist in Microsoft Task Scheduler: {0:%s}", name);
            return;
        }
        Require(hr, step);
    } catch (const StepFailed& failed) {
        Log(qxlog::Error(),
            u"Could not delete task in Microsoft Task Scheduler, task with name {0:%s}, loc={1:%s}, error=0x{2:%lx}", name,
            failed.step, Hex(failed.hr));
        throw CSCException(u"Could not delete task in Microsoft Task Scheduler");
    }
}

void CScheduledTask::CleanupTasks(const std::u16string& prefix, const std::vector<std::int32_t>& ids,
                                  const plat::IClock& clock)
{
    std::vector<std::u16string> names;
    try {
        EnsureSchedulerServiceRunning();
        CComPtr<ITaskScheduler> scheduler;
        Require(plat::CreateTaskScheduler(scheduler, clock), u"ITaskScheduler");
        CComPtr<IEnumWorkItems> items;
        Require(scheduler->Enum(items), u"ITaskScheduler->Enum");
        for (;;) {
            std::vector<std::u16string> batch;
            ULONG fetched = 0;
            HRESULT hr = items->Next(5, &batch, &fetched);
            Require(hr, u"IEnumWorkItems->Next");
            names.insert(names.end(), batch.begin(), batch.end());
            if (hr != S_OK) break;
        }
    } catch (const StepFailed& failed) {
        Log(qxlog::Error(),
            u"Could not cleanup tasks in Microsoft Task Scheduler, task prefix {0:%s}, loc={1:%s}, error=0x{2:%lx}",
            prefix, failed.step, Hex(failed.hr));
        throw CSCException(u"Could not cleanup tasks in Microsoft Task Scheduler");
    }
    for (const std::u16string& name : names) {
        Log(qxlog::Debug(), u"Task name = {0:%s}", name);
        std::int32_t id = 0;
        if (!ParseWorkItemId(name, prefix, id)) continue;
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
        try {
            DeleteWorkItem(name, clock);
            Log(qxlog::Info(), u"Deleted task named {0:%s}", name);
        } catch (const CSCException&) {
            // Logged; the other orphans still go.
        }
    }
}
