#pragma once
// Hosts the optional measured-power extension: a library named by the
// configuration that tells whether mains power is present. Once a minute (on the
// polling-task thread) it asks the library and records each change as a grid
// event.
//
// The library is loaded only from an absolute path to a regular file (not a
// symbolic link) owned by root or by the service's user and not writable by group
// or others, in a folder with the same properties; anything else is refused. Once loaded it stays loaded until
// the process ends.
#include <cstdint>
#include <functional>
#include <string>

#include "common/PollingTask.h"
#include "common/QXLog.h"
#include "kestrovaqx/monitoring/EventSink.h"

class CPollingTaskThread;

// The library's export "PollOnFennrow": fills the grid state (1 mains present,
// 2 absent, anything else unknown) and returns a negative status on failure.
extern "C" {
typedef std::int32_t (*MeasuredPowerEntryPoint)(std::int32_t* gridState);
}

class CMeasuredPowerPollingTask : public IPollingTask {
public:
    // The polling thread is CPollingTaskThread::GetInstance() in the service.
    CMeasuredPowerPollingTask(std::u16string extensionPath, IEventSink& events, CPollingTaskThread& pollingThread);
    ~CMeasuredPowerPollingTask() override = default;
    CMeasuredPowerPollingTask(const CMeasuredPowerPollingTask&) = delete;
    CMeasuredPowerPollingTask& operator=(const CMeasuredPowerPollingTask&) = delete;

    // The process-wide task. The first call reads the path (the configuration
    // manager's GetMeasuredPowerExtensionPath), creates the task on the process-wide
    // polling thread and starts it; a failed start is logged and the task exists
    // all the same. Later calls return the task and ignore their arguments.
    static CMeasuredPowerPollingTask& GetInstance(IEventSink& events,
                                                  const std::function<std::u16string()>& readExtensionPath);

    // Records the grid as unknown, loads the library and registers the task with
    // the polling thread. 0, or the negative status of the failed load.
    std::int32_t Start();
    // Records the grid as unknown and leaves the polling thread. The library stays.
    void Stop();
    // 0 or a negative HRESULT; never 0 without an entry point.
    std::int32_t LoadExtension();

    std::u16string GetName() override;
    void DoPolling() override;

private:
    QX_CLASS_LOGGER("MonitorHelp.MeasurePowerPolling")

    std::u16string m_extensionPath;
    MeasuredPowerEntryPoint m_entryPoint = nullptr;
    void* m_module = nullptr; // never closed once the entry point is in use
    std::int32_t m_lastGridState = 0;
    IEventSink& m_events;
    CPollingTaskThread& m_pollingThread;
};
