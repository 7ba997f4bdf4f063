#include "platform/taskscheduler/TaskScheduler.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/base/Text.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/taskscheduler/WorkItemStore.h"

namespace plat {

namespace {

using tsdetail::WorkItemRecord;
using tstest::TsOp;

struct Failure {
    HRESULT hr = S_OK;
    int count = 0;
};

std::mutex& FailureMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::map<TsOp, Failure>& Failures()
{
    static auto* failures = new std::map<TsOp, Failure>;
    return *failures;
}

HRESULT Injected(TsOp op)
{
    std::lock_guard lock(FailureMutex());
    auto it = Failures().find(op);
    if (it == Failures().end() || it->second.count == 0) return S_OK;
    if (it->second.count > 0) --it->second.count;
    return it->second.hr;
}

bool HasControlCharacters(std::u16string_view text)
{
    for (char16_t c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

const HRESULT kInvalidName = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);

// The work item's state, shared by the work item object and its triggers. A
// trigger names its slot by a number that is never reused, so a trigger whose
// slot was deleted fails instead of changing another.
struct WorkItemState {
    std::mutex mutex;
    WorkItemRecord record;
    std::vector<std::uint32_t> slots; // parallel to record.triggers
    std::uint32_t nextSlot = 1;
};

class CTaskTrigger final : public CUnknownImpl<ITaskTrigger> {
public:
    CTaskTrigger(std::shared_ptr<WorkItemState> state, std::uint32_t slot) : m_state(std::move(state)), m_slot(slot) {}

    HRESULT SetTrigger(const TASK_TRIGGER* trigger) override
    {
        if (trigger == nullptr) return E_POINTER;
        if (HRESULT hr = Injected(TsOp::SetTrigger)) return hr;
        if (HRESULT hr = tsdetail::ValidateTrigger(*trigger); hr != S_OK) return hr;
        std::lock_guard lock(m_state->mutex);
        TASK_TRIGGER* slot = Find();
        if (slot == nullptr) return SCHED_E_TRIGGER_NOT_FOUND;
        *slot = *trigger;
        return S_OK;
    }
    HRESULT GetTrigger(TASK_TRIGGER* trigger) override
    {
        if (trigger == nullptr) return E_POINTER;
        std::lock_guard lock(m_state->mutex);
        TASK_TRIGGER* slot = Find();
        if (slot == nullptr) return SCHED_E_TRIGGER_NOT_FOUND;
        *trigger = *slot;
        return S_OK;
    }
    HRESULT GetTriggerString(std::u16string* text) override
    {
        if (text == nullptr) return E_POINTER;
        if (HRESULT hr = Injected(TsOp::GetTriggerString)) return hr;
        std::lock_guard lock(m_state->mutex);
        TASK_TRIGGER* slot = Find();
        if (slot == nullptr) return SCHED_E_TRIGGER_NOT_FOUND;
        *text = tsdetail::DescribeTrigger(*slot);
        return S_OK;
    }

private:
    TASK_TRIGGER* Find()
    {
        for (std::size_t i = 0; i < m_state->slots.size(); ++i)
            if (m_state->slots[i] == m_slot) return &m_state->record.triggers[i];
        return nullptr;
    }

    std::shared_ptr<WorkItemState> m_state;
    std::uint32_t m_slot;
};

class CTask final : public CUnknownImpl<ITask, IPersistFile> {
public:
    CTask(std::u16string name, const WorkItemRecord& record, const IClock& clock)
        : m_name(std::move(name)), m_clock(clock), m_state(std::make_shared<WorkItemState>())
    {
        m_state->record = record;
        for (std::size_t i = 0; i < record.triggers.size(); ++i) m_state->slots.push_back(m_state->nextSlot++);
    }

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (iid == IPersistFile::kIID) {
            if (object == nullptr) return E_POINTER;
            if (HRESULT hr = Injected(TsOp::QueryPersistFile)) {
                *object = nullptr;
                return hr;
            }
        }
        return CUnknownImpl::QueryInterface(iid, object);
    }

    // ITask
    HRESULT CreateTrigger(WORD* index, CComPtr<ITaskTrigger>& trigger) override
    {
        if (index == nullptr) return E_POINTER;
        if (HRESULT hr = Injected(TsOp::CreateTrigger)) return hr;
        SYSTEMTIME now = LocalSystemTimeFromFileTime(m_clock.Now());
        TASK_TRIGGER fresh;
        fresh.cbTriggerSize = kTaskTriggerSize;
        fresh.wBeginYear = now.wYear;
        fresh.wBeginMonth = now.wMonth;
        fresh.wBeginDay = now.wDay;
        fresh.wStartHour = now.wHour;
        fresh.wStartMinute = now.wMinute;
        fresh.TriggerType = TASK_TIME_TRIGGER_ONCE;
        std::uint32_t slot;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->record.triggers.size() >= 64) return E_OUTOFMEMORY;
            *index = static_cast<WORD>(m_state->record.triggers.size());
            m_state->record.triggers.push_back(fresh);
            slot = m_state->nextSlot++;
            m_state->slots.push_back(slot);
        }
        trigger = MakeComObject<CTaskTrigger>(m_state, slot);
        return S_OK;
    }
    HRESULT DeleteTrigger(WORD index) override
    {
        if (HRESULT hr = Injected(TsOp::DeleteTrigger)) return hr;
        std::lock_guard lock(m_state->mutex);
        if (index >= m_state->record.triggers.size()) return SCHED_E_TRIGGER_NOT_FOUND;
        m_state->record.triggers.erase(m_state->record.triggers.begin() + index);
        m_state->slots.erase(m_state->slots.begin() + index);
        return S_OK;
    }
    HRESULT GetTriggerCount(WORD* count) override
    {
        if (count == nullptr) return E_POINTER;
        std::lock_guard lock(m_state->mutex);
        *count = static_cast<WORD>(m_state->record.triggers.size());
        return S_OK;
    }
    HRESULT GetTrigger(WORD index, CComPtr<ITaskTrigger>& trigger) override
    {
        std::uint32_t slot;
        {
            std::lock_guard lock(m_state->mutex);
            if (index >= m_state->slots.size()) return SCHED_E_TRIGGER_NOT_FOUND;
            slot = m_state->slots[index];
        }
        trigger = MakeComObject<CTaskTrigger>(m_state, slot);
        return S_OK;
    }
    HRESULT GetMostRecentRunTime(SYSTEMTIME* time) override
    {
        if (time == nullptr) return E_POINTER;
        if (HRESULT hr = Injected(TsOp::GetMostRecentRunTime)) return hr;
        std::lock_guard lock(m_state->mutex);
        if (m_state->record.mostRecentRun == 0) {
            *time = SYSTEMTIME{};
            return SCHED_S_TASK_HAS_NOT_RUN;
        }
        *time = LocalSystemTimeFromFileTime(m_state->record.mostRecentRun);
        return S_OK;
    }
    HRESULT GetNextRunTime(SYSTEMTIME* time) override
    {
        if (time == nullptr) return E_POINTER;
        if (HRESULT hr = Injected(TsOp::GetNextRunTime)) return hr;
        *time = SYSTEMTIME{};
        std::lock_guard lock(m_state->mutex);
        if (m_state->record.triggers.empty()) return SCHED_S_TASK_NO_VALID_TRIGGERS;
        if (m_state->record.flags & TASK_FLAG_DISABLED) return SCHED_S_TASK_DISABLED;
        FILETIME now = m_clock.Now();
        FILETIME next = 0;
        for (const TASK_TRIGGER& trigger : m_state->record.triggers) {
            FILETIME start = NextTriggerStart(trigger, now);
            if (start != 0 && (next == 0 || start < next)) next = start;
        }
        if (next == 0) return SCHED_S_TASK_NO_MORE_RUNS;
        *time = LocalSystemTimeFromFileTime(next);
        return S_OK;
    }

    HRESULT SetAccountInformation(std::u16string_view account, const char16_t* password) override
    {
        if (HRESULT hr = Injected(TsOp::SetAccountInformation)) return hr;
        if (HasControlCharacters(account)) return E_INVALIDARG;
        std::lock_guard lock(m_state->mutex);
        m_state->record.account.assign(account);
        m_state->record.passwordGiven = password != nullptr;
        return S_OK;
    }
    HRESULT GetAccountInformation(std::u16string* account) override { return GetText(account, &WorkItemRecord::account); }
    HRESULT SetComment(std::u16string_view comment) override
    {
        return SetText(TsOp::SetComment, comment, &WorkItemRecord::comment);
    }
    HRESULT GetComment(std::u16string* comment) override { return GetText(comment, &WorkItemRecord::comment); }
    HRESULT SetFlags(DWORD flags) override { return SetNumber(TsOp::SetFlags, flags, &WorkItemRecord::flags); }
    HRESULT GetFlags(DWORD* flags) override { return GetNumber(flags, &WorkItemRecord::flags); }
    HRESULT SetApplicationName(std::u16string_view application) override
    {
        return SetText(TsOp::SetApplicationName, application, &WorkItemRecord::application);
    }
    HRESULT GetApplicationName(std::u16string* application) override
    {
        return GetText(application, &WorkItemRecord::application);
    }
    HRESULT SetParameters(std::u16string_view parameters) override
    {
        return SetText(TsOp::SetParameters, parameters, &WorkItemRecord::parameters);
    }
    HRESULT GetParameters(std::u16string* parameters) override { return GetText(parameters, &WorkItemRecord::parameters); }
    HRESULT SetWorkingDirectory(std::u16string_view folder) override
    {
        return SetText(TsOp::SetWorkingDirectory, folder, &WorkItemRecord::workingDirectory);
    }
    HRESULT GetWorkingDirectory(std::u16string* folder) override
    {
        return GetText(folder, &WorkItemRecord::workingDirectory);
    }
    HRESULT SetPriority(DWORD priority) override { return SetNumber(TsOp::SetPriority, priority, &WorkItemRecord::priority); }
    HRESULT GetPriority(DWORD* priority) override { return GetNumber(priority, &WorkItemRecord::priority); }
    HRESULT SetMaxRunTime(DWORD milliseconds) override
    {
        return SetNumber(TsOp::SetMaxRunTime, milliseconds, &WorkItemRecord::maxRunTime);
    }
    HRESULT GetMaxRunTime(DWORD* milliseconds) override { return GetNumber(milliseconds, &WorkItemRecord::maxRunTime); }

    // IPersistFile
    HRESULT Save(const char16_t* fileName, BOOL) override
    {
        if (fileName != nullptr) return E_NOTIMPL;
        if (HRESULT hr = Injected(TsOp::Save)) return hr;
        WorkItemRecord record;
        {
            std::lock_guard lock(m_state->mutex);
            record = m_state->record;
        }
        tsdetail::StoreLock storeLock;
        if (FAILED(storeLock.Result())) return storeLock.Result();
        // The run state on disk is the runner's; keep it.
        WorkItemRecord onDisk;
        if (tsdetail::ReadItem(m_name, onDisk) == S_OK) record.mostRecentRun = onDisk.mostRecentRun;
        return tsdetail::WriteItem(m_name, record);
    }
    HRESULT GetCurFile(std::u16string* fileName) override
    {
        if (fileName == nullptr) return E_POINTER;
        *fileName = Utf8ToUtf16(tsdetail::ItemPath(m_name));
        return S_OK;
    }

private:
    HRESULT SetText(TsOp op, std::u16string_view value, std::u16string WorkItemRecord::*field)
    {
        if (HRESULT hr = Injected(op)) return hr;
        if (HasControlCharacters(value)) return E_INVALIDARG;
        std::lock_guard lock(m_state->mutex);
        (m_state->record.*field).assign(value);
        return S_OK;
    }
    HRESULT GetText(std::u16string* value, std::u16string WorkItemRecord::*field)
    {
        if (value == nullptr) return E_POINTER;
        std::lock_guard lock(m_state->mutex);
        *value = m_state->record.*field;
        return S_OK;
    }
    HRESULT SetNumber(TsOp op, DWORD value, DWORD WorkItemRecord::*field)
    {
        if (HRESULT hr = Injected(op)) return hr;
        std::lock_guard lock(m_state->mutex);
        m_state->record.*field = value;
        return S_OK;
    }
    HRESULT GetNumber(DWORD* value, DWORD WorkItemRecord::*field)
    {
        if (value == nullptr) return E_POINTER;
        std::lock_guard lock(m_state->mutex);
        *value = m_state->record.*field;
        return S_OK;
    }

    std::u16string m_name;
    const IClock& m_clock;
    std::shared_ptr<WorkItemState> m_state;
};

class CEnumWorkItems final : public CUnknownImpl<IEnumWorkItems> {
public:
    explicit CEnumWorkItems(std::vector<std::u16string> names) : m_names(std::move(names)) {}

    HRESULT Next(ULONG count, std::vector<std::u16string>* names, ULONG* fetched) override
    {
        if (names == nullptr) return E_POINTER;
        if (HRESULT hr = Injected(TsOp::Next)) return hr;
        names->clear();
        std::lock_guard lock(m_mutex);
        while (names->size() < count && m_position < m_names.size()) names->push_back(m_names[m_position++]);
        if (fetched) *fetched = static_cast<ULONG>(names->size());
        return names->size() == count ? S_OK : S_FALSE;
    }
    HRESULT Reset() override
    {
        std::lock_guard lock(m_mutex);
        m_position = 0;
        return S_OK;
    }

private:
    std::mutex m_mutex;
    std::vector<std::u16string> m_names;
    std::size_t m_position = 0;
};

class CTaskScheduler final : public CUnknownImpl<ITaskScheduler> {
public:
    explicit CTaskScheduler(const IClock& clock) : m_clock(clock) {}

    HRESULT NewWorkItem(std::u16string_view name, CComPtr<ITask>& task) override
    {
        if (HRESULT hr = Injected(TsOp::NewWorkItem)) return hr;
        std::u16string canonical;
        if (!tsdetail::CanonicalName(name, canonical)) return kInvalidName;
        tsdetail::StoreLock lock;
        if (FAILED(lock.Result())) return lock.Result();
        if (tsdetail::ItemExists(canonical)) return TS_E_WORK_ITEM_EXISTS;
        task = MakeComObject<CTask>(canonical, WorkItemRecord{}, m_clock);
        return S_OK;
    }
    HRESULT Activate(std::u16string_view name, CComPtr<ITask>& task) override
    {
        if (HRESULT hr = Injected(TsOp::Activate)) return hr;
        std::u16string canonical;
        if (!tsdetail::CanonicalName(name, canonical)) return kInvalidName;
        WorkItemRecord record;
        {
            tsdetail::StoreLock lock;
            if (FAILED(lock.Result())) return lock.Result();
            if (HRESULT hr = tsdetail::ReadItem(canonical, record); hr != S_OK) return hr;
        }
        task = MakeComObject<CTask>(canonical, record, m_clock);
        return S_OK;
    }
    HRESULT Delete(std::u16string_view name) override
    {
        if (HRESULT hr = Injected(TsOp::Delete)) return hr;
        std::u16string canonical;
        if (!tsdetail::CanonicalName(name, canonical)) return kInvalidName;
        tsdetail::StoreLock lock;
        if (FAILED(lock.Result())) return lock.Result();
        return tsdetail::DeleteItem(canonical);
    }
    HRESULT Enum(CComPtr<IEnumWorkItems>& items) override
    {
        if (HRESULT hr = Injected(TsOp::Enum)) return hr;
        std::vector<std::u16string> names;
        if (HRESULT hr = tsdetail::ListItems(names); FAILED(hr)) return hr;
        items = MakeComObject<CEnumWorkItems>(std::move(names));
        return S_OK;
    }

private:
    const IClock& m_clock;
};

} // namespace

HRESULT CreateTaskScheduler(CComPtr<ITaskScheduler>& scheduler, const IClock& clock)
{
    scheduler = nullptr;
    if (HRESULT hr = Injected(TsOp::Create)) return hr;
    scheduler = MakeComObject<CTaskScheduler>(clock);
    return S_OK;
}

std::string WorkItemFolder() { return StatePath("Tasks"); }

namespace tstest {

void InjectFailure(TsOp op, HRESULT hr, int count)
{
    std::lock_guard lock(FailureMutex());
    Failures()[op] = Failure{hr, count};
}

void ClearInjectedFailures()
{
    std::lock_guard lock(FailureMutex());
    Failures().clear();
}

HRESULT SetMostRecentRunTime(std::u16string_view name, FILETIME time)
{
    std::u16string canonical;
    if (!tsdetail::CanonicalName(name, canonical)) return kInvalidName;
    tsdetail::StoreLock lock;
    if (FAILED(lock.Result())) return lock.Result();
    WorkItemRecord record;
    if (HRESULT hr = tsdetail::ReadItem(canonical, record); hr != S_OK) return hr;
    record.mostRecentRun = time;
    return tsdetail::WriteItem(canonical, record);
}

} // namespace tstest

} // namespace plat
