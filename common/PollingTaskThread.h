#pragma once
// The service's polling thread: every 60 seconds (a test root's minute:
// platform/base/ScheduledPeriod.h) it runs each registered IPollingTask in turn, warns about a task that took 100 ms or more, and logs a
// task's exception without ending the pass.
#include <memory>
#include <vector>

#include "common/BackgroundThread.h"
#include "common/CriticalSectionLock.h"
#include "common/PollingTask.h"

class CPollingTaskThread : public CBackgroundThread {
public:
    static constexpr DWORD kPassIntervalMs = 60000;

    // Tests make their own with a manager and a manual clock.
    explicit CPollingTaskThread(CBackgroundThreadManagerImpl* manager = nullptr,
                                const plat::IClock& clock = plat::Clock());
    ~CPollingTaskThread() override;

    // The process-wide polling thread, created and started by the first call.
    static CPollingTaskThread* GetInstance();

    // Tasks are not owned. A null task raises a sanity failure.
    void AddPollingTask(IPollingTask* task);
    // Removes the first entry equal to the task; nothing when there is none.
    void RemovePollingTask(IPollingTask* task);

    bool DoWork() override;

private:
    void RunPass();

    CCriticalSection m_cs;
    std::vector<IPollingTask*> m_tasks;
};
