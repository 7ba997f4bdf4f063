#pragma once
// Adaptive power management: while the profile keeps the PC in adaptive mode, a
// scheduler task asks the usage model once a minute what the present quarter hour
// looks like and switches Windows to one of three schemes of its own - unused (sleep
// after 15 minutes), lightly used (display off after 5 minutes) or heavily used
// (nothing turns off). While the unused scheme is in force it keeps one Task
// Scheduler work item "Predictive Restart" that wakes the PC at the next time the
// model expects it busy, renewed every minute.
//
// The three schemes have fixed GUIDs and carry the managed marker, so they are
// never taken for the user's own scheme. A flag is set only once its scheme is
// applied, and cleared only once the heavily used scheme is back, so the flags
// always say what is in force. Failures of the scheme utilities end that run; the
// next run tries again.
#include <cstdint>
#include <functional>
#include <string>

#include "common/QWTask.h"
#include "kestrovaqx/power/PowerScheme.h"
#include "platform/com/Guid.h"

class CScheduler;
class IPowerSchemeUtils;
class IUsagePredictor;

// What the changer works with; an empty member means the process's own.
struct AdaptiveProfileChangerCollaborators {
    IUsagePredictor* predictor = nullptr;
    IPowerSchemeUtils* schemes = nullptr;
    CScheduler* scheduler = nullptr;
    // The service's resource string of an id; empty: the culture helper's.
    std::function<std::u16string(std::uint32_t)> loadString;
};

class AdaptiveProfileChanger final : public IQWTask {
public:
    static constexpr const char16_t* kEvaluatorTaskName = u"Adaptive Profile Evaluator";
    static constexpr const char16_t* kWakeTaskName = u"Predictive Restart";
    static constexpr std::int32_t kIntervalSeconds = 60;

    enum class Scheme { Unused, LightlyUsed, HeavilyUsed };
    static constexpr GUID kUnusedSchemeGuid = MakeGuid("E5BFF09C-770C-48A6-9078-20CF74686226");
    static constexpr GUID kLightlyUsedSchemeGuid = MakeGuid("C9988316-0D6E-41C5-825E-DA1AD4BA1E93");
    static constexpr GUID kHeavilyUsedSchemeGuid = MakeGuid("F9ABAAF8-6F60-4258-A2BD-297C0C16079C");

    // Makes the process's changer once and registers it with the scheduler as
    // "Adaptive Profile Evaluator", every 60 seconds; it lives until the process ends.
    static void Create();

    // Deletes the "Predictive Restart" work items an earlier process left behind.
    explicit AdaptiveProfileChanger(AdaptiveProfileChangerCollaborators collaborators = {});

    // Run now, always.
    void Prompt(TaskPromptResult& result) override;
    // One evaluation (on the scheduler's thread).
    void DoIt() override;

    // The scheme as handed to the scheme utilities.
    CPowerScheme BuildScheme(Scheme scheme) const;
    bool IsOff() const noexcept { return m_off; }
    bool IsSpindown() const noexcept { return m_spindown; }
    // The scheduler id of the last wake task, 0 when none.
    std::int32_t GetWakeTaskId() const noexcept { return m_wakeTaskId; }

private:
    void Apply(Scheme scheme);
    void StartOff();
    void StartSpindown();
    void SetAlwaysOn();
    void EndOff();
    void EndSpindown();
    void UpdatePredictedOn();

    IUsagePredictor& m_predictor;
    IPowerSchemeUtils& m_schemes;
    CScheduler& m_scheduler;
    std::function<std::u16string(std::uint32_t)> m_loadString;
    bool m_off = false;
    bool m_spindown = false;
    std::int32_t m_wakeTaskId = 0;
};
