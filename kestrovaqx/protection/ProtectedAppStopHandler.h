#pragma once
// The wait for the end of one running protected process: a scheduler task on
// the process's handle that tells the manager when the process has ended.
#include <cstdint>
#include <memory>

#include "common/QWTask.h"
#include "common/QXLog.h"
#include "platform/base/WinTypes.h"
#include "platform/sync/Sync.h"

class CApplicationProtectionMgr;
class CScheduler;

class CProtectedAppStopHandler final : public IQWTask, public std::enable_shared_from_this<CProtectedAppStopHandler> {
public:
    CProtectedAppStopHandler() = default;
    // ReleaseTask.
    ~CProtectedAppStopHandler() override;
    CProtectedAppStopHandler(const CProtectedAppStopHandler&) = delete;
    CProtectedAppStopHandler& operator=(const CProtectedAppStopHandler&) = delete;

    void Prompt(TaskPromptResult& result) override { result = TaskPromptResult{}; }
    // On the scheduler's wait thread once the process has ended. The manager's
    // answer may drop this handler: nothing of it is touched after that call.
    void DoIt() override;

    // Opens the process and registers the wait "WAIT_FOR_PROC_<pid>". A process
    // that cannot be opened is logged and gets no wait; so is one the
    // scheduler has no room for (its table is full): the manager's periodic
    // check then notices its end. A null scheduler raises a sanity failure.
    // The handler must be owned by a std::shared_ptr.
    void ScheduleTask(CApplicationProtectionMgr* listener, CScheduler* scheduler, DWORD processId);
    // Removes the wait and closes the process handle.
    void ReleaseTask();
    std::int32_t GetTaskId() const noexcept { return m_taskId; }

private:
    CApplicationProtectionMgr* m_listener = nullptr;
    CScheduler* m_scheduler = nullptr;
    std::int32_t m_taskId = 0;
    DWORD m_processId = 0;
    plat::sync::UniqueHandle m_process;

    QX_CLASS_LOGGER("KestrovaQX.CProtectedAppStopHandler")
};
