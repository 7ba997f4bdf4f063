#include "common/BackgroundThreadManager.h"

#include <atomic>
#include <cstdlib>

#include "common/BackgroundThread.h"
#include "common/QXLog.h"

namespace {
std::atomic<CBackgroundThreadManagerImpl*> g_manager{nullptr};

// At process exit, before the objects with static lifetime that the threads use
// (the system clock among them) are destroyed: stop every background thread and
// the reaper, and join the reaper, so no thread of ours outlives main. The
// manager itself stays, for anything that still asks for it.
void StopProcessWideManager()
{
    CBackgroundThreadManagerImpl* manager = g_manager.load();
    if (manager == nullptr) return;
    manager->StopAll();
    if (!manager->IsCurrentThread()) {
        manager->RequestStop();
        manager->Join();
    }
}
} // namespace

CBackgroundThreadManagerImpl& CBackgroundThreadManager::GetInstance()
{
    if (CBackgroundThreadManagerImpl* existing = g_manager.load()) return *existing;
    auto* fresh = new CBackgroundThreadManagerImpl();
    CBackgroundThreadManagerImpl* expected = nullptr;
    if (g_manager.compare_exchange_strong(expected, fresh)) {
        fresh->Start();
        std::atexit(&StopProcessWideManager);
        return *fresh;
    }
    // Another thread published its manager first.
    delete fresh;
    return *expected;
}

CBackgroundThreadManagerImpl::CBackgroundThreadManagerImpl(const plat::IClock& clock, DWORD stopTimeoutMs)
    : CThread(clock), m_stopTimeoutMs(stopTimeoutMs)
{
}

CBackgroundThreadManagerImpl::~CBackgroundThreadManagerImpl()
{
    // The reaper uses our members: it ends before they go.
    RequestStop();
    WaitForEnd(plat::sync::INFINITE);
    StopAll();
    std::vector<std::shared_ptr<CBackgroundThread>> abandoned;
    {
        CCriticalSectionLock lock(m_cs);
        abandoned.swap(m_abandoned);
    }
    // Whatever still runs here is waited for by its object's destructor.
}

std::int32_t CBackgroundThreadManagerImpl::AddThread(std::shared_ptr<CBackgroundThread> thread, std::int32_t id)
{
    {
        CCriticalSectionLock lock(m_cs);
        m_threads[id] = thread;
    }
    // Outside the lock: a thread that has ended already wakes the reaper at once.
    // The waker may outlive this manager, so a thread may too.
    thread->SetEndNotice(Waker());
    return id;
}

DWORD CBackgroundThreadManagerImpl::StopThread(std::int32_t id)
{
    std::shared_ptr<CBackgroundThread> thread;
    {
        CCriticalSectionLock lock(m_cs);
        auto it = m_threads.find(id);
        if (it == m_threads.end()) return kUnknownThread;
        thread = it->second;
        if (thread->IsCurrentThread()) {
            // A thread stopping itself ends after its current DoWork; the reaper
            // collects it then.
            thread->RequestStop();
            return STILL_ACTIVE;
        }
        m_threads.erase(it);
    }
    thread->RequestStop();
    if (!thread->WaitForEnd(m_stopTimeoutMs)) {
        thread->Abandon(m_stopTimeoutMs);
        KeepAbandoned(thread);
        return 1;
    }
    return thread->GetExitCode();
}

void CBackgroundThreadManagerImpl::KillThread(std::int32_t id)
{
    std::shared_ptr<CBackgroundThread> thread;
    {
        CCriticalSectionLock lock(m_cs);
        auto it = m_threads.find(id);
        if (it == m_threads.end()) return;
        thread = it->second;
        if (thread->IsCurrentThread()) {
            thread->RequestStop();
            return;
        }
        m_threads.erase(it);
    }
    thread->SetKillTimeout(m_stopTimeoutMs);
    try {
        thread->CThread::Kill();
    } catch (...) {
        // Already killed: nothing more to do.
    }
    if (!thread->HasEnded()) KeepAbandoned(thread);
}

void CBackgroundThreadManagerImpl::StopAll()
{
    std::map<std::int32_t, std::shared_ptr<CBackgroundThread>> threads;
    {
        CCriticalSectionLock lock(m_cs);
        threads.swap(m_threads);
    }
    // All are asked first, so they stop side by side.
    for (auto& entry : threads) {
        if (!entry.second->IsCurrentThread()) entry.second->RequestStop();
    }
    for (auto& entry : threads) {
        auto& thread = entry.second;
        if (thread->IsCurrentThread()) {
            thread->RequestStop();
            KeepAbandoned(thread);
        } else if (!thread->WaitForEnd(m_stopTimeoutMs)) {
            thread->Abandon(m_stopTimeoutMs);
            KeepAbandoned(thread);
        }
    }
}

void CBackgroundThreadManagerImpl::KeepAbandoned(std::shared_ptr<CBackgroundThread> thread)
{
    CCriticalSectionLock lock(m_cs);
    m_abandoned.push_back(std::move(thread));
}

DWORD CBackgroundThreadManagerImpl::Run()
{
    SetCurrentThreadName(u"Reaper");
    while (WaitForWake()) Reap();
    return 0;
}

void CBackgroundThreadManagerImpl::Reap()
{
    std::vector<std::shared_ptr<CBackgroundThread>> ended;
    {
        CCriticalSectionLock lock(m_cs);
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            if (it->second->HasEnded()) {
                ended.push_back(std::move(it->second));
                it = m_threads.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = m_abandoned.begin(); it != m_abandoned.end();) {
            if ((*it)->HasEnded()) {
                ended.push_back(std::move(*it));
                it = m_abandoned.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Dropped here, outside the lock: an object whose owner let go is destroyed
    // (and its ended thread joined) now.
}
