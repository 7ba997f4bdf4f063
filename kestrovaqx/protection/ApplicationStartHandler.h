#pragma once
// The periodic check for running protected applications: one repeating
// scheduler task, "POLL_FOR_PROTECTED_APPS".
#include <cstdint>

#include "common/QWTask.h"
#include "common/QXLog.h"

class CApplicationProtectionMgr;
class CScheduler;

class CApplicationStartHandler final : public IQWTask {
public:
    CApplicationStartHandler() = default;
    // ReleaseTask.
    ~CApplicationStartHandler() override;
    CApplicationStartHandler(const CApplicationStartHandler&) = delete;
    CApplicationStartHandler& operator=(const CApplicationStartHandler&) = delete;

    void Prompt(TaskPromptResult& result) override { result = TaskPromptResult{}; }
    void DoIt() override;

    // Registers the task with the interval (seconds) the first time. Later, an
    // interval that differs is set on the existing task, which runs the check at
    // once on the calling thread; the task is not registered again. A null
    // scheduler when no task exists raises a sanity failure.
    void RescheduleTask(CApplicationProtectionMgr* listener, CScheduler* scheduler, std::int32_t intervalSeconds);
    void ReleaseTask();
    std::int32_t GetTaskId() const noexcept { return m_taskId; }

private:
    CApplicationProtectionMgr* m_listener = nullptr;
    CScheduler* m_scheduler = nullptr;
    std::int32_t m_taskId = 0;

    QX_CLASS_LOGGER("KestrovaQX.CApplicationStartHandler")
};
