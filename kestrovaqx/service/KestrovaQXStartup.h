#pragma once
// The start-up coordinator: starts the service's modules in their order, stops
// them in the shut-down order, and passes Windows' notices (shutdown, suspend,
// resume) to the modules that need them.
//
// - A step that fails ends the start-up, and every module already started is
//   stopped again, in shut-down order, before the failure is returned: nothing is
//   left running into the process's end.
// - Wake work runs on a worker thread of the coordinator, so the control handler
//   returns at once and a stop is never held up behind it; the shut-down ends the
//   worker (asking a wait in it to end) before it stops the modules.
// - The shut-down tells the modules that Windows is shutting down when it comes
//   within 120 seconds of Windows' shutdown notice.
//
// CKestrovaQXStartup is the process's coordinator over the modules that exist
// (see StartupSteps.h); tests make their own with recording steps and a manual
// clock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/QXLog.h"
#include "kestrovaqx/service/StartupStep.h"
#include "platform/base/Clock.h"
#include "platform/base/WinError.h"

class CStartupCoordinator {
    QX_CLASS_LOGGER("KestrovaQX.KestrovaQXStartup")

public:
    // Seconds after the shutdown notice within which a stop is the machine's shutdown.
    static constexpr std::int64_t kMachineShutdownWindowSeconds = 120;

    CStartupCoordinator(std::vector<std::unique_ptr<IStartupStep>> steps, const plat::IClock& clock = plat::Clock());
    // Ends the wake worker; stops nothing (Shutdown does).
    ~CStartupCoordinator();
    CStartupCoordinator(const CStartupCoordinator&) = delete;
    CStartupCoordinator& operator=(const CStartupCoordinator&) = delete;

    // S_OK, or E_FAIL after the first failing step (its predecessors stopped again).
    HRESULT Startup();
    // Stops every started module in shut-down order; a second call does nothing.
    void Shutdown();
    void OnShutdown();
    void OnWake();
    void OnSleep();

    bool IsStarted() const;
    // Waits (on a condition) until the start-up completed; false after the wait,
    // or at once once the service stops.
    bool WaitUntilStarted(std::chrono::milliseconds wait) const;
    // Seconds (wall clock) of Windows' shutdown notice; 0 before it.
    std::int64_t GetShutdownNoticeTime() const;

private:
    void StopStarted(const StopContext& context);
    void WakeWorker(std::stop_token stop);
    void EndWakeWorker();
    std::vector<IStartupStep*> StartedSteps() const;

    std::vector<std::unique_ptr<IStartupStep>> m_steps;
    const plat::IClock& m_clock;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_startedChanged;
    bool m_stopping = false;
    std::size_t m_startedCount = 0; // the first m_startedCount steps are running
    bool m_started = false;
    std::int64_t m_shutdownNoticeTime = 0;

    // Pending wakes and the worker that runs them.
    std::mutex m_wakeMutex;
    std::condition_variable_any m_wakeCv;
    int m_pendingWakes = 0;
    bool m_wakeRunning = false;
    std::jthread m_wakeWorker;
};

// The service's own coordinator, as the service module calls it.
class CKestrovaQXStartup {
public:
    static HRESULT Startup();
    static void Shutdown();
    static void OnShutdown();
    static void OnWake();
    static void OnSleep();
    static bool IsStarted();

    // The notices of the users' sessions. OnUserLogin waits for the start-up to
    // complete, at most the start wait (SetStartWait); past it the notice is
    // dropped and logged.
    static void OnUserLogin(const std::u16string& user, const std::u16string& domain);
    static void OnUserLogout(const std::u16string& user, const std::u16string& domain);
    static void OnNoUsersLoggedIn();
    static void OnUsersLoggedIn();
    static void OnSessionFailure();
    static void SetStartWait(DWORD milliseconds);

    // The process's coordinator over the modules of StartupSteps.h.
    static CStartupCoordinator& Coordinator();
};
