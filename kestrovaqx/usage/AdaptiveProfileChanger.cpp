#include "kestrovaqx/usage/AdaptiveProfileChanger.h"

#include <memory>
#include <mutex>

#include "KestrovaQXStrings.h"
#include "common/IntlHelper/CultureHelper.h"
#include "common/QXLog.h"
#include "common/Scheduler.h"
#include "common/TaskSchedule.h"
#include "kestrovaqx/power/PowerSchemeUtils.h"
#include "kestrovaqx/usage/UsagePolicy.h"

namespace {

// The resource ids of the schemes' names and descriptions.
constexpr std::uint32_t kUnusedName = 103;
constexpr std::uint32_t kUnusedDescription = 104;
constexpr std::uint32_t kLightlyUsedName = 209;
constexpr std::uint32_t kLightlyUsedDescription = 211;
constexpr std::uint32_t kHeavilyUsedName = 210;
constexpr std::uint32_t kHeavilyUsedDescription = 212;

// The wake task's work: the task exists only to wake the PC.
class CVoidTask final : public IQWTask {
public:
    void Prompt(TaskPromptResult& result) override { result = TaskPromptResult{}; }
    void DoIt() override {}
};

// One for every wake task: a removed task may still be finishing a run with it.
CVoidTask& VoidTask()
{
    static CVoidTask task;
    return task;
}

std::u16string LoadServiceString(std::uint32_t id)
{
    // The table is the service program's own; naming it keeps it linked in.
    static const plat::ModuleHandle table = KestrovaStrings_KestrovaQX();
    (void)table;
    return CCultureHelper::GetInstance().GetString(id);
}

// The 36-character form the scheme utilities take.
std::u16string SchemeGuidText(const GUID& guid)
{
    std::u16string text;
    GUIDtoWString(guid, text);
    return text;
}

std::mutex g_instanceMutex;
std::unique_ptr<AdaptiveProfileChanger> g_instance;

} // namespace

void StartAdaptiveProfileChanger() { AdaptiveProfileChanger::Create(); }

void AdaptiveProfileChanger::Create()
{
    std::lock_guard lock(g_instanceMutex);
    if (g_instance) return;
    g_instance = std::make_unique<AdaptiveProfileChanger>();
    g_instance->m_scheduler.AddInternalTask(kIntervalSeconds, g_instance.get(), kEvaluatorTaskName);
}

AdaptiveProfileChanger::AdaptiveProfileChanger(AdaptiveProfileChangerCollaborators c)
    : m_predictor(c.predictor ? *c.predictor : UsagePolicy::GetInstance()),
      m_schemes(c.schemes ? *c.schemes : *GetPowerSchemeUtils()),
      m_scheduler(c.scheduler ? *c.scheduler : *CScheduler::GetInstance()),
      m_loadString(c.loadString ? std::move(c.loadString) : LoadServiceString)
{
    m_scheduler.CleanupOrphanedTasks(kWakeTaskName);
}

void AdaptiveProfileChanger::Prompt(TaskPromptResult& result) { result = TaskPromptResult{}; }

CPowerScheme AdaptiveProfileChanger::BuildScheme(Scheme scheme) const
{
    CPowerScheme built;
    CPowerSchemeValues values;
    switch (scheme) {
    case Scheme::Unused:
        built.SetGUID(SchemeGuidText(kUnusedSchemeGuid));
        built.SetName(m_loadString(kUnusedName));
        built.SetDescription(m_loadString(kUnusedDescription));
        built.SetRequirePasswordOnWake(true);
        values.StandbyAfter = 900;
        break;
    case Scheme::LightlyUsed:
        built.SetGUID(SchemeGuidText(kLightlyUsedSchemeGuid));
        built.SetName(m_loadString(kLightlyUsedName));
        built.SetDescription(m_loadString(kLightlyUsedDescription));
        built.SetRequirePasswordOnWake(true);
        values.MonitorsOffAfter = 300;
        break;
    case Scheme::HeavilyUsed:
        built.SetGUID(SchemeGuidText(kHeavilyUsedSchemeGuid));
        built.SetName(m_loadString(kHeavilyUsedName));
        built.SetDescription(m_loadString(kHeavilyUsedDescription));
        built.SetRequirePasswordOnWake(false);
        break;
    }
    built.ACValues() = values;
    built.DCValues() = values;
    return built;
}

void AdaptiveProfileChanger::Apply(Scheme scheme) { m_schemes.CreatePowerScheme(BuildScheme(scheme), true, true); }

void AdaptiveProfileChanger::StartOff()
{
    Apply(Scheme::Unused);
    m_off = true;
}

void AdaptiveProfileChanger::StartSpindown()
{
    Apply(Scheme::LightlyUsed);
    m_spindown = true;
}

void AdaptiveProfileChanger::SetAlwaysOn() { Apply(Scheme::HeavilyUsed); }

void AdaptiveProfileChanger::EndOff()
{
    SetAlwaysOn();
    m_off = false;
}

void AdaptiveProfileChanger::EndSpindown()
{
    SetAlwaysOn();
    m_spindown = false;
}

void AdaptiveProfileChanger::DoIt()
{
    LogGlobal(qxlog::Info(), u"Adjusting adaptive profile.");
    if (!m_predictor.IsAdaptiveMode()) return;
    if (!m_off && m_predictor.ShouldX(0)) {
        if (m_spindown) EndSpindown();
        StartOff();
    }
    if (m_off && !m_predictor.ShouldX(0)) EndOff();
    if (!m_spindown && m_predictor.ShouldX(1)) {
        if (m_off) EndOff();
        StartSpindown();
    }
    if (m_spindown && !m_predictor.ShouldX(1)) EndSpindown();
    if (m_off) UpdatePredictedOn();
}

void AdaptiveProfileChanger::UpdatePredictedOn()
{
    SYSTEMTIME when;
    if (!m_predictor.PredictOnTime(when)) return;
    TaskSchedule schedule;
    schedule.startHour = static_cast<std::uint8_t>(when.wHour);
    schedule.startMinute = static_cast<std::uint8_t>(when.wMinute);
    schedule.startSecond = 0;
    schedule.recurring = false;
    schedule.recurrence = kTaskRecurrenceWeekly;
    schedule.beginDay = static_cast<std::uint8_t>(when.wDay);
    schedule.beginMonth = static_cast<std::uint8_t>(when.wMonth);
    schedule.beginYear = when.wYear;
    schedule.hasEndDate = false;
    schedule.daysOfWeek = 0xFF;
    schedule.wakeComputer = true;
    LogGlobal(qxlog::Debug(), u"Setting task to predictively wake up at at {0:%02d}:{1:%02d}:{2:%02d}",
              static_cast<std::int32_t>(when.wHour), static_cast<std::int32_t>(when.wMinute), 0);
    // The old work item goes at once and has a number of its own, so the new one
    // needs no pause before it is made.
    if (m_wakeTaskId != 0) m_scheduler.RemoveTask(m_wakeTaskId);
    m_wakeTaskId = 0;
    m_wakeTaskId = m_scheduler.AddTask(schedule, &VoidTask(), kWakeTaskName);
}
