#pragma once
// One module of the service as the start-up sees it: started at its place in the
// start-up order, stopped at its place in the shut-down order (its stop rank), and
// told of the notices of Windows that concern it. The start-up runs the steps; a
// module that does not exist yet has no step.
#include <stop_token>
#include <string>

// What a module's stop needs to know.
struct StopContext {
    // The stop follows Windows' shutdown notice within 120 seconds.
    bool machineShutdown = false;
};

// Places in the shut-down order, first to last.
enum EStopRank : int {
    StopRankNone = 0, // nothing to stop
    StopRankSessionPolling = 1,
    StopRankUsagePrediction = 2,
    StopRankConfiguration = 3,
    StopRankNetwork = 4,
    StopRankSessionProxy = 5,
    StopRankStateChange = 6,
    StopRankMonitorAndStore = 7,
    StopRankMeasuredPower = 8,
    // The shut-down announces the stopped service before these.
    StopRankScheduler = 9,
    StopRankBackgroundThreads = 10,
};

class IStartupStep {
public:
    virtual ~IStartupStep() = default;
    virtual std::u16string Name() const = 0;
    // Starts the module; throws when it cannot.
    virtual void Start() = 0;
    virtual EStopRank StopRank() const { return StopRankNone; }
    // Stops the module; throws nothing that the shut-down should not log and pass.
    virtual void Stop(const StopContext&) {}
    // Windows announced its shutdown (on the control handler's thread: be short).
    virtual void OnShutdownNotice() {}
    // The machine resumed (on the wake worker's thread; a wait in it ends when the
    // token asks it to, as the service is stopping).
    virtual void OnWake(std::stop_token) {}
    // The machine is about to suspend (on the control handler's thread: be short).
    virtual void OnSleep() {}
};
