#pragma once
// The manager of background threads. It keeps every started CBackgroundThread in
// a table by id, and its own thread (the reaper) drops the threads that ended: a
// registered thread wakes it as it ends, and it sleeps otherwise. Stopping is cooperative (see Thread.h): a thread that has not
// ended within the stop time-out (60 s) is reported with exit code 1 and kept
// aside until it ends. The manager never waits for a thread while it holds its
// lock, and holds shared references, so it never frees a thread object that its
// owner still holds.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/CriticalSectionLock.h"
#include "common/Thread.h"

class CBackgroundThread;
class CBackgroundThreadManagerImpl;

class CBackgroundThreadManager {
public:
    virtual ~CBackgroundThreadManager() = default;
    virtual void StopAll() = 0;

    // The process-wide manager, created (and its reaper started) on first use;
    // it lives until the process ends, and at exit stops every thread it holds
    // and its reaper, and joins the reaper.
    static CBackgroundThreadManagerImpl& GetInstance();
};

class CBackgroundThreadManagerImpl : public CBackgroundThreadManager, public CThread {
public:
    static constexpr DWORD kUnknownThread = 0xFFFF;

    // Tests make their own manager with a manual clock (for the stop time-out);
    // it starts its reaper with Start().
    explicit CBackgroundThreadManagerImpl(const plat::IClock& clock = plat::Clock(), DWORD stopTimeoutMs = 60000);
    // Stops the reaper and every registered thread.
    ~CBackgroundThreadManagerImpl() override;

    static CBackgroundThreadManagerImpl& GetInstance() { return CBackgroundThreadManager::GetInstance(); }

    std::int32_t AddThread(std::shared_ptr<CBackgroundThread> thread, std::int32_t id);
    // Clears the thread's running flag and waits up to the stop time-out for it
    // to end; returns its exit code, 1 when it did not end in time, 0xFFFF for an
    // unknown id. A thread that stops itself is not waited for (STILL_ACTIVE).
    DWORD StopThread(std::int32_t id);
    void KillThread(std::int32_t id);
    void StopAll() override;

    // The reaper.
    DWORD Run() override;

private:
    void Reap();
    // Keeps a thread that did not stop in time until it ends.
    void KeepAbandoned(std::shared_ptr<CBackgroundThread> thread);

    CCriticalSection m_cs;
    std::map<std::int32_t, std::shared_ptr<CBackgroundThread>> m_threads;
    std::vector<std::shared_ptr<CBackgroundThread>> m_abandoned;
    DWORD m_stopTimeoutMs;
};
