#include "kestrovaqx/statechange/ProfileTasks.h"

#include "common/ErrorReporting.h"
#include "kestrovaqx/config/PowerTargets.h"
#include "kestrovaqx/statechange/AdaptiveModeFlag.h"
#include "kestrovaqx/statechange/StateChangeMgr.h"

std::u16string DaysOfWeekText(std::uint8_t days)
{
    constexpr std::uint8_t kAll = 0x7f;
    constexpr std::uint8_t kWeekdays = 0x1f;
    if ((days & kAll) == kAll) return u"Daily";
    if ((days & kWeekdays) == kWeekdays) return u"M-F";
    static const char16_t* const names[] = {u"M", u"T", u"W", u"Th", u"F", u"S", u"Su"};
    std::u16string text;
    for (int day = 0; day < 7; ++day) {
        if ((days & (1u << day)) != 0) text += names[day];
    }
    return text;
}

std::optional<ProfileTaskTarget> MapProfilePowerState(std::int32_t powerState) noexcept
{
    if (powerState == ProfileTaskSettings::Adaptive) return ProfileTaskTarget{-1, false, true};
    const TaskPowerTarget mapped = TaskPowerStateToTarget(powerState);
    if (mapped.Target == CPU_STATE_NONE) return std::nullopt;
    return ProfileTaskTarget{mapped.Target, mapped.Reboot, false};
}

void CPowerTask::Prompt(TaskPromptResult& result)
{
    result.action = 0;
    result.hours = 0;
}

void CPowerTask::DoIt()
{
    Log(qxlog::Info(), u"Received notification that it is time to execute a Brindle power task.");
    m_manager.ActivatePowerScheme();
}

CStateChangeTask::CStateChangeTask(CStateChangeMgr& manager, std::int32_t target, bool reboot,
                                   const ProfileTaskSettings& task)
    : m_manager(manager),
      m_target(target),
      m_message(task.Message),
      m_messageDisplayMinutes(task.MessageDisplayMinutes),
      m_allowUserSkip(task.AllowUserSkip),
      m_allowUserDelay(task.AllowUserDelay),
      m_maxDelayHours(task.MaxDelayHours),
      m_reboot(reboot ? 1 : 0),
      m_closeAllApps(task.CloseAllApps)
{
}

_STATE_CHANGE_QUERY CStateChangeTask::Request() const
{
    _STATE_CHANGE_QUERY query(OriginProfileTask);
    query.TargetState = m_target;
    query.SetMessage(m_message);
    query.Force = m_closeAllApps != 0 ? 1 : 0;
    query.CountdownMinutes = m_messageDisplayMinutes;
    query.SkipAllowed = m_allowUserSkip != 0 ? 1 : 0;
    query.Reboot = m_reboot != 0 ? 1 : 0;
    query.MaxDelayHours = m_allowUserDelay != 0 ? m_maxDelayHours : 0;
    query.CancelOnUserInput = 0;
    return query;
}

void CStateChangeTask::Prompt(TaskPromptResult& result)
{
    CTraceScope trace(u"CStateChangeTask::Prompt");
    result = m_manager.PromptForTask(Request());
}

void CStateChangeTask::DoIt()
{
    Log(qxlog::Info(), u"Changing state in response to a Brindle timer.");
    if (IAdaptiveModeFlag* flag = GetAdaptiveModeFlag()) flag->Clear();
    m_manager.ChangeState(m_target, m_reboot != 0, m_closeAllApps != 0);
}

void CAdaptiveStateChangeTask::Prompt(TaskPromptResult& result) { result.action = 0; }

void CAdaptiveStateChangeTask::DoIt()
{
    if (m_manager.IsOverrideCurrentScheme()) {
        Log(qxlog::Info(), u"Not changing to adaptive mode since the user has choosen to override Brindle changes.");
        return;
    }
    Log(qxlog::Info(), u"Changing to adaptive mode in response to a Brindle timer.");
    if (!m_manager.IsAdaptiveEnabled()) return;
    if (IAdaptiveModeFlag* flag = GetAdaptiveModeFlag()) flag->Set();
}
