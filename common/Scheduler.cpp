#include "common/Scheduler.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "common/ErrorReporting.h"
#include "common/GenericTask.h"
#include "common/InternalScheduledTask.h"
#include "common/RegistryChangeTask.h"
#include "common/SCException.h"
#include "common/ScheduledTask.h"

namespace {
// After a wait that failed for no task's fault, the next try comes this much later.
constexpr DWORD kRetryAfterFailureMs = 1000;

CScheduler& Instance()
{
    // Never destroyed: its tasks may outlive the objects with static lifetime
    // that would otherwise be destroyed after it. Its wait thread does not: a
    // process that never shut the scheduler down stops it at exit, before the
    // clock and the rest that the thread uses go.
    static CScheduler* scheduler = [] {
        auto* created = new CScheduler();
        std::atexit([] { Instance().Stop(); });
        return created;
    }();
    return *scheduler;
}
} // namespace

CScheduler::CScheduler(const plat::IClock& clock) : m_clock(clock), m_workItemRuns(clock) {}

CScheduler::~CScheduler()
{
    Shutdown();
    std::thread last;
    {
        CCriticalSectionLock lock(m_cs);
        last = std::move(m_waitThread);
    }
    if (last.joinable()) {
        if (last.get_id() == std::this_thread::get_id())
            last.detach(); // destroyed by a task's own work, which is about to return
        else
            last.join();
    }
}

void CScheduler::InitInstance(const std::u16string& name) { Instance().Init(name); }

CScheduler* CScheduler::GetInstance()
{
    CScheduler& scheduler = Instance();
    {
        CCriticalSectionLock lock(scheduler.m_cs);
        if (!scheduler.m_initialised) ThrowSanityFailureA(QX_HERE, "Attempt to call GetInstance before InitInstance");
    }
    return &scheduler;
}

void CScheduler::Init(const std::u16string& name)
{
    CCriticalSectionLock lock(m_cs);
    m_name = name;
    if (!m_controlEvent) {
        m_controlEvent.reset(plat::sync::CreateEvent(false, false));
        if (!m_controlEvent) ThrowOSErrorA(QX_HERE, plat::GetLastError(), "CreateEvent");
    }
    m_initialised = true;
}

std::int32_t CScheduler::AddInternalTask(std::int32_t intervalSeconds, IQWTask* work, const std::u16string& name)
{
    auto task = std::make_shared<CInternalScheduledTask>(work, intervalSeconds, m_clock);
    task->SetName(name);
    if (task->GetEventHandle() == nullptr) {
        Log(qxlog::Error(), u"Internal task {0:%s} was not added: it has no timer.", name);
        return 0;
    }
    return RegisterTask(std::move(task));
}

std::int32_t CScheduler::AddGenericTask(plat::sync::HANDLE waitHandle, const std::u16string& name, IQWTask* work)
{
    return RegisterTask(std::make_shared<CGenericTask>(waitHandle, name, work));
}

std::int32_t CScheduler::AddRegistryChangeTask(IQWTask* work, const std::u16string& name, HKEY rootKey,
                                              const std::u16string& subKey, bool watchSubtree, DWORD notifyFilter)
{
    return RegisterTask(
        std::make_shared<CRegistryChangeTask>(work, name, rootKey, subKey, watchSubtree, notifyFilter));
}

std::int32_t CScheduler::RegisterTask(std::shared_ptr<IBaseTask> task)
{
    CCriticalSectionLock lock(m_cs);
    if (!m_initialised) ThrowSanityFailureA(QX_HERE, "Attempt to register a task before InitInstance");
    if (m_tasks.size() >= kMaxTasks) {
        Log(qxlog::Error(), u"Cannot add task {0:%s}: the scheduler already holds {1:%u} tasks, its limit.",
            task->GetName(), static_cast<std::uint32_t>(m_tasks.size()));
        throw CSCException(u"Too many scheduled tasks");
    }
    std::int32_t id = ++m_idCounter;
    task->SetTaskId(id); // a CSCException leaves the task out; the caller's reference destroys it
    plat::sync::HANDLE handle = task->GetEventHandle();
    if (handle == nullptr) {
        Log(qxlog::Error(), u"Cannot add task {0:%s} (id {1:%d}): it has no wait handle.", task->GetName(), id);
        throw CSCException(u"The task has no wait handle");
    }
    m_tasks[id] = task;
    m_tasksByHandle[handle] = std::move(task);
    EnsureWaitThread();
    Wake();
    return id;
}

std::int32_t CScheduler::AddTask(const TaskSchedule& schedule, IQWTask* work, const std::u16string& name)
{
    // The caller keeps the work alive for as long as the task is registered: not owned.
    return AddTask(schedule, std::shared_ptr<IQWTask>(std::shared_ptr<IQWTask>(), work), name);
}

std::int32_t CScheduler::AddTask(const TaskSchedule& schedule, std::shared_ptr<IQWTask> work,
                                 const std::u16string& name)
{
    Log(qxlog::Info(), u"Adding task: {0:%s}", name);
    std::u16string installFolder;
    {
        CCriticalSectionLock lock(m_cs);
        installFolder = m_name;
    }
    CScheduledTask::CheckTriggerProgram(installFolder);
    return RegisterTask(
        std::make_shared<CScheduledTask>(this, installFolder, schedule, std::move(work), name, m_clock));
}

void CScheduler::CleanupOrphanedTasks(const std::u16string& prefix)
{
    CCriticalSectionLock lock(m_cs);
    // Only work items of this prefix count: an orphan's id may well be the id of
    // some other task now.
    std::vector<std::int32_t> ids;
    for (const auto& [id, task] : m_tasks) {
        auto* workItem = dynamic_cast<CScheduledTask*>(task.get());
        if (workItem != nullptr && workItem->GetBaseName() == prefix) ids.push_back(id);
    }
    CScheduledTask::CleanupTasks(prefix, ids, m_clock);
}

bool CScheduler::IsTaskRegistered(std::int32_t id)
{
    CCriticalSectionLock lock(m_cs);
    if (m_tasks.find(id) == m_tasks.end()) return false;
    return std::find(m_removals.begin(), m_removals.end(), id) == m_removals.end();
}

void CScheduler::EnsureWaitThread()
{
    // Under m_cs. A shutdown in progress starts nothing: it is about to drop
    // every task anyway.
    if (m_waitThreadRunning || m_shuttingDown) return;
    m_waitThreadRunning = true;
    m_waitThreadChanged.notify_all();
    // A thread still in its loop (it is running the work that stopped it) just
    // carries on.
    if (m_waitThreadActive) return;
    // One that left its loop never takes the lock again: joining it here is brief.
    if (m_waitThread.joinable()) m_waitThread.join();
    try {
        m_waitThread = std::thread([this] { WaitThreadMain(); });
        m_waitThreadActive = true;
    } catch (const std::system_error& e) {
        m_waitThreadRunning = false;
        Log(qxlog::Error(), u"Unable to start scheduler wait thread, error={0:%d}", e.code().value());
    }
}

void CScheduler::Wake()
{
    if (m_controlEvent) plat::sync::SetEvent(m_controlEvent.get());
}

bool CScheduler::IsWaitThread() const { return m_waitThread.get_id() == std::this_thread::get_id(); }

void CScheduler::RemoveTask(std::int32_t id)
{
    Log(qxlog::Info(), u"Removing task taskid = {0:%d}", id);
    CCriticalSectionLock lock(m_cs);
    m_removals.push_back(id);
    Wake();
}

std::shared_ptr<IBaseTask> CScheduler::GetTask(std::int32_t id)
{
    CCriticalSectionLock lock(m_cs);
    auto it = m_tasks.find(id);
    if (it == m_tasks.end()) {
        Log(qxlog::Error(), u"CScheduler::GetTask -> Could not find task with id {0:%d}", id);
        return nullptr;
    }
    return it->second;
}

void CScheduler::OnResume()
{
    CCriticalSectionLock lock(m_cs);
    for (auto& entry : m_tasks) entry.second->OnResume();
}

void CScheduler::Stop() { StopWaitThread(false); }

void CScheduler::StopWaitThread(bool shuttingDown)
{
    bool fromWaitThread;
    {
        CCriticalSectionLock lock(m_cs);
        if (shuttingDown) m_shuttingDown = true;
        if (!m_waitThreadRunning && !m_waitThreadActive) return;
        m_waitThreadRunning = false;
        Wake();
        fromWaitThread = IsWaitThread();
    }
    {
        std::lock_guard pause(m_pauseMutex);
        m_pauseCv.notify_all();
    }
    // From a task's own work: the thread ends when the work returns.
    if (fromWaitThread) return;
    std::unique_lock<CCriticalSection> lock(m_cs);
    // A registration meanwhile revives the thread (except during a shutdown);
    // then there is nothing to wait for.
    m_waitThreadChanged.wait(lock, [this] {
        return !m_waitThreadActive || (m_waitThreadRunning && !m_shuttingDown);
    });
}

void CScheduler::Shutdown()
{
    StopWaitThread(true);
    std::map<std::int32_t, std::shared_ptr<IBaseTask>> tasks;
    std::thread ended;
    {
        CCriticalSectionLock lock(m_cs);
        tasks.swap(m_tasks);
        m_tasksByHandle.clear();
        m_removals.clear();
        if (!m_waitThreadActive && !IsWaitThread()) ended = std::move(m_waitThread);
        m_shuttingDown = false;
    }
    if (ended.joinable()) ended.join();
    // The tasks go here, outside the lock. A task whose work called Shutdown is
    // still held by the wait thread until that work returns, and a work item's
    // task by its runs until they end.
    tasks.clear();
    if (!m_workItemRuns.WaitForAll(kWorkItemRunWaitMs)) {
        Log(qxlog::Warn(), u"Scheduler shut down while {0:%u} work item runs had not ended after {1:%u} ms.",
            static_cast<std::uint32_t>(m_workItemRuns.Running()), kWorkItemRunWaitMs);
    }
}

bool CScheduler::RemoveBrokenTasks(const std::vector<plat::sync::HANDLE>& handles)
{
    bool removed = false;
    std::vector<std::shared_ptr<IBaseTask>> broken;
    {
        CCriticalSectionLock lock(m_cs);
        for (plat::sync::HANDLE handle : handles) {
            DWORD error = plat::sync::WaitError(handle);
            if (error == 0 || handle == m_controlEvent.get()) continue;
            auto it = m_tasksByHandle.find(handle);
            if (it == m_tasksByHandle.end()) continue;
            auto task = it->second;
            Log(qxlog::Error(), u"Scheduler wait failed on the handle of task {0:%s} (id {1:%d}); the task is "
                                u"removed, error={2:%d}",
                task->GetName(), task->GetTaskId(), error);
            m_tasksByHandle.erase(it);
            m_tasks.erase(task->GetTaskId());
            broken.push_back(std::move(task));
            removed = true;
        }
    }
    return removed;
}

void CScheduler::Pause(DWORD milliseconds)
{
    std::unique_lock lock(m_pauseMutex);
    m_clock.WaitUntil(m_clock.Monotonic() + milliseconds * plat::kTicksPerMillisecond, lock, m_pauseCv, [this] {
        CCriticalSectionLock state(m_cs);
        return !m_waitThreadRunning;
    });
}

bool CScheduler::LeaveWhenStopped()
{
    // Deciding to leave and saying so happen under one lock, so a registration
    // either revives this thread before it decides or starts a new one after.
    CCriticalSectionLock lock(m_cs);
    if (m_waitThreadRunning) return false;
    m_waitThreadActive = false;
    m_waitThreadChanged.notify_all();
    m_idleChanged.notify_all();
    return true;
}

bool CScheduler::AwaitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock<CCriticalSection> lock(m_cs);
    if (!m_waitThreadActive) return true;
    const std::uint64_t asked = ++m_idleAsked;
    Wake();
    return m_idleChanged.wait_for(lock, timeout, [&] { return m_idleAnswered >= asked || !m_waitThreadActive; });
}

void CScheduler::WaitThreadMain()
{
    ::pthread_setname_np(::pthread_self(), "Scheduler");
    std::vector<plat::sync::HANDLE> handles;
    std::uint64_t idleAsked = 0;
    for (;;) {
        if (LeaveWhenStopped()) return;
        std::vector<std::shared_ptr<IBaseTask>> removed;
        {
            CCriticalSectionLock lock(m_cs);
            for (std::int32_t id : m_removals) {
                auto it = m_tasks.find(id);
                if (it == m_tasks.end()) continue;
                m_tasksByHandle.erase(it->second->GetEventHandle());
                removed.push_back(std::move(it->second));
                m_tasks.erase(it);
            }
            m_removals.clear();
            // Ascending ids, starting after the task that ran last.
            handles.clear();
            auto split = m_tasks.upper_bound(m_lastRunId);
            for (auto it = split; it != m_tasks.end(); ++it) handles.push_back(it->second->GetEventHandle());
            for (auto it = m_tasks.begin(); it != split; ++it) handles.push_back(it->second->GetEventHandle());
            handles.push_back(m_controlEvent.get());
            idleAsked = m_idleAsked;
            // The control event that carried the request may have been taken by
            // the wait before this one.
            if (m_idleAnswered < idleAsked) Wake();
        }
        removed.clear(); // destroyed outside the lock

        DWORD result = plat::sync::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                                          plat::sync::INFINITE, m_clock);
        if (LeaveWhenStopped()) return;
        if (result == plat::sync::WAIT_FAILED) {
            DWORD error = plat::GetLastError();
            if (!RemoveBrokenTasks(handles)) {
                // Nothing of ours to blame: say so, and try again a little later
                // rather than give up on every task.
                Log(qxlog::Error(), u"Scheduler wait failed, error={0:%d}", error);
                Pause(kRetryAfterFailureMs);
            }
            continue;
        }
        plat::sync::HANDLE signalled = handles[result - plat::sync::WAIT_OBJECT_0];
        if (signalled == m_controlEvent.get()) {
            // The control event comes last: no task's handle was signalled.
            CCriticalSectionLock lock(m_cs);
            if (m_idleAnswered < idleAsked) {
                m_idleAnswered = idleAsked;
                m_idleChanged.notify_all();
            }
            continue;
        }

        std::shared_ptr<IBaseTask> task;
        {
            CCriticalSectionLock lock(m_cs);
            auto it = m_tasksByHandle.find(signalled);
            if (it != m_tasksByHandle.end()) task = it->second;
        }
        if (!task) continue;
        m_lastRunId = task->GetTaskId();
        try {
            task->Execute();
        } catch (const CSCException& e) {
            Log(qxlog::Error(), u"Task {0:%s} (id {1:%d}) failed: {2:%s}", task->GetName(), task->GetTaskId(),
                e.GetMessage());
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"Task {0:%s} (id {1:%d}) failed with an exception.", task->GetName(),
                               task->GetTaskId());
        } catch (...) {
            LogCaughtException(QX_HERE, nullptr, u"Task {0:%s} (id {1:%d}) failed with an exception.",
                               task->GetName(), task->GetTaskId());
        }
    }
}
