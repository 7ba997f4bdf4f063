#pragma once
// A task that runs its work every so many seconds on a one-shot waitable timer
// it owns; the timer is armed again after each run, so the next run comes one
// interval after the end of this one. An interval of 0 arms nothing.
#include <atomic>
#include <cstdint>

#include "common/BaseTask.h"
#include "common/QWTask.h"
#include "common/QXLog.h"

class CInternalScheduledTask : public CBaseTask {
public:
    CInternalScheduledTask(IQWTask* work, std::int32_t intervalSeconds, const plat::IClock& clock = plat::Clock());

    void SetTaskId(std::int32_t id) override;
    void Execute() override;
    void OnResume() override {}

    // A changed interval other than 0 runs the work at once on the caller's
    // thread and arms the timer with the new interval. A change to 0 leaves a
    // pending due time in place; nothing is armed after that run.
    void SetInterval(std::int32_t seconds);
    std::int32_t GetInterval() const noexcept { return m_interval; }

private:
    void Arm();
    void RunWork();

    IQWTask* m_work;
    std::atomic<std::int32_t> m_interval;

    QX_CLASS_LOGGER("Scheduler.InternalScheduledTask")
};
