#pragma once
// Usage prediction's one process-wide object: it counts each minute with user
// activity in the quarter-hour slot of the day in progress, keeps that day in
// "partial.txt" and the finished days in "usage.txt" (the newest 730), and builds
// the usage model from that history at start-up and after each finished day.
// Adaptive power management and the predictive control object ask it.
//
// It runs only when the service key's "EnableAdaptiveProfiles" is set (read at
// Startup); otherwise it touches no file. Every operation holds the policy's one
// lock for its whole length, file work and model rebuild included. The activity
// listener is added and removed without it: a notice arrives on the monitor's
// thread with the monitor's own lock held and then waits for nothing but this one.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/QXLog.h"
#include "kestrovaqx/monitoring/UserActivityMonitor.h"
#include "kestrovaqx/statechange/AdaptiveModeFlag.h"
#include "kestrovaqx/usage/UsageFiles.h"
#include "kestrovaqx/usage/UsageModel.h"
#include "kestrovaqx/usage/UsageVec.h"
#include "platform/base/Clock.h"
#include "platform/nls/SystemTime.h"

class CClientConfigMgr;
class UsagePolicy;

// What adaptive power management asks of the usage policy.
class IUsagePredictor {
public:
    // The adaptive-mode flag: set by the profile's adaptive task, cleared by every
    // other profile power task and every power-state change.
    virtual bool IsAdaptiveMode() const = 0;
    // Whether the PC is predicted to be in the level (0 idle, 1 light, 2 busy) now.
    virtual bool ShouldX(int level) = 0;
    // The next local time at which the PC is predicted busy; false when none.
    virtual bool PredictOnTime(SYSTEMTIME& when) = 0;

protected:
    virtual ~IUsagePredictor() = default;
};

// Hands each activity notice to its policy until it is detached; a notice in
// progress finishes before Detach returns, and none reaches the policy after it.
class PredictiveListener final : public IUserActivityListener {
public:
    explicit PredictiveListener(UsagePolicy* policy) noexcept : m_policy(policy) {}
    void OnActivityDetected() override;
    void OnUserActivity() override;
    void Detach();

private:
    std::mutex m_mutex;
    UsagePolicy* m_policy;
};

// What the policy works with; an empty member means the process's own.
struct UsagePolicyCollaborators {
    CClientConfigMgr* config = nullptr;
    IUserActivityMonitor* monitor = nullptr;
    const plat::IClock* clock = nullptr;
    plat::IRandom* random = nullptr;
    // The data folder; empty: the property service's.
    std::u16string dataDir;
    // Started by Startup; empty: StartAdaptiveProfileChanger.
    std::function<void()> startChanger;
};

class UsagePolicy final : public IAdaptiveModeFlag, public IUsagePredictor {
public:
    static constexpr std::size_t kMaxHistoryDays = 730;
    static constexpr const char16_t* kResetMessage = u"Adaptive Profile Data Reset.";

    // The process's policy, created on first use (after the property service).
    static UsagePolicy& GetInstance();

    explicit UsagePolicy(UsagePolicyCollaborators collaborators = {});
    // Shutdown, when started and not yet shut down.
    ~UsagePolicy() override;
    UsagePolicy(const UsagePolicy&) = delete;
    UsagePolicy& operator=(const UsagePolicy&) = delete;

    // When adaptive profiles are enabled: continues the day of "partial.txt" (a
    // day of an earlier date is closed into the history first; a malformed file is
    // deleted), registers the activity listener, starts adaptive power management,
    // builds the model and installs itself as the process's adaptive-mode flag.
    void Startup();
    // When started: saves the day in progress, removes the listener and the flag,
    // and stores the threshold in the registry.
    void Shutdown();
    bool IsStarted() const;

    // One activity notice, while started: the first of a new local date closes the
    // old day; the first in a minute counts that minute and rewrites "partial.txt".
    void AddActivity();
    void SavePartialUsage();
    // Closes the day in progress into the history and rebuilds the model.
    void Flush();
    // Reads the history and rebuilds the predicted day and the models.
    void ComputeModel();

    bool ShouldX(int level) override;
    bool PredictOnTime(SYSTEMTIME& when) override;
    bool IsAdaptiveMode() const override { return m_adaptiveMode.load(); }
    void Set() override { m_adaptiveMode.store(true); }
    void Clear() override { m_adaptiveMode.store(false); }

    UsageVec GetCurrentUsage() const;
    UsageVec GetPredictedUsage() const;
    // Whether the models have been built.
    bool HasModels() const;
    // 0.0 to 1.0.
    double GetAdaptiveThreshold() const;
    // A value that is not finite is refused (false); others are kept within 0..1.
    bool SetAdaptiveThreshold(double threshold);
    // Power-saving predictions pause for the seconds from now; 0 or less ends a pause.
    void SetPresentationMode(std::int32_t seconds);
    // Whole seconds left of the pause, 0 when none.
    std::int32_t GetPresentationModeTimeLeft() const;

private:
    struct LocalNow {
        std::uint16_t year, month, day;
        std::int32_t minute;
    };
    LocalNow Now() const;
    // The history's records, the newest kMaxHistoryDays. At a malformed record
    // the records before it are kept and the file is rewritten with them (the
    // file, line and fault logged); a file with no good record is deleted (with
    // the reset message).
    std::vector<UsageVec> ReadHistory();
    // Closes the day in progress (m_year/m_month/m_day unless another is named)
    // into the history, made good by replacing "partial.txt" with today's empty day.
    void FlushLocked();
    void FlushLocked(std::uint16_t year, std::uint16_t month, std::uint16_t day);
    // Ends a roll-over that a crash interrupted (see DefaultStreamProvider).
    void FinishRollOverLocked(const PartialUsage* partial);
    void RebuildLocked(const std::vector<UsageVec>& history);

    CClientConfigMgr& m_config;
    IUserActivityMonitor& m_monitor;
    const plat::IClock& m_clock;
    plat::IRandom& m_random;
    std::function<void()> m_startChanger;
    DefaultStreamProvider m_files;

    mutable std::recursive_mutex m_lock;
    bool m_started = false;
    std::int32_t m_lastMinute = -1;
    std::uint16_t m_year = 0, m_month = 0, m_day = 0;
    double m_threshold = 0.8;
    UsageVec m_current;
    UsageModels m_models;
    bool m_hasModels = false;
    std::uint64_t m_presentationEnd;
    std::atomic<bool> m_adaptiveMode{false};
    std::shared_ptr<PredictiveListener> m_listener;
    std::uint32_t m_listenerId = 0;
};

// Starts adaptive power management (AdaptiveProfileChanger::Create).
void StartAdaptiveProfileChanger();
