#include "kestrovaqx/config/PowerTargets.h"

TaskPowerTarget TaskPowerStateToTarget(std::int32_t powerState) noexcept
{
    switch (powerState) {
    case ProfileTaskSettings::Shutdown: return {CPU_STATE_OFF, false};
    case ProfileTaskSettings::Suspend: return {CPU_STATE_SUSPEND, false};
    case ProfileTaskSettings::Hibernate: return {CPU_STATE_HIBERNATE, false};
    case ProfileTaskSettings::Reboot: return {CPU_STATE_OFF, true};
    default: return {};
    }
}

_STATE_CHANGE_TYPE CpuStateToStateChangeType(std::int32_t target) noexcept
{
    switch (target) {
    case CPU_STATE_SUSPEND: return STATE_CHANGE_STANDBY;
    case CPU_STATE_HIBERNATE: return STATE_CHANGE_HIBERNATE;
    case CPU_STATE_OFF: return STATE_CHANGE_SHUTDOWN;
    default: return STATE_CHANGE_NONE;
    }
}

std::int32_t ProtectedTransitionsToScriptMask(std::int32_t transitions) noexcept
{
    std::int32_t mask = 0;
    if (transitions & CProtectedAppSettings::Shutdown) mask |= STATE_CHANGE_SHUTDOWN;
    if (transitions & CProtectedAppSettings::Sleep) mask |= STATE_CHANGE_STANDBY | STATE_CHANGE_HIBERNATE;
    if (transitions & CProtectedAppSettings::Hibernate) mask |= STATE_CHANGE_HIBERNATE;
    return mask;
}

std::int32_t CpuStateToProtectedTransitions(std::int32_t target) noexcept
{
    switch (target) {
    case CPU_STATE_SUSPEND: return CProtectedAppSettings::Sleep;
    case CPU_STATE_HIBERNATE: return CProtectedAppSettings::Sleep | CProtectedAppSettings::Hibernate;
    default: return CProtectedAppSettings::Shutdown;
    }
}

std::u16string_view CpuStateToTargetText(std::int32_t target) noexcept
{
    switch (target) {
    case CPU_STATE_ON: return u"ON";
    case CPU_STATE_SUSPEND: return u"SUSPEND";
    case CPU_STATE_HIBERNATE: return u"HIBERNATE";
    case CPU_STATE_OFF: return u"SHUTDOWN";
    default: return {};
    }
}

std::u16string_view ProfilePowerStateToText(std::int32_t powerState) noexcept
{
    switch (powerState) {
    case ProfileTaskSettings::Shutdown: return u"SHUTDOWN";
    case ProfileTaskSettings::Suspend: return u"SUSPEND";
    case ProfileTaskSettings::Hibernate: return u"HIBERNATE";
    case ProfileTaskSettings::Adaptive: return u"ADAPTIVE";
    case ProfileTaskSettings::Reboot: return u"REBOOT";
    default: return {};
    }
}

DisplayState AgentDisplayStateToDisplayState(std::int32_t agentState) noexcept
{
    switch (agentState) {
    case AgentDisplayLow:
    case AgentDisplayOff: return DisplayOff;
    case AgentDisplayOn: return DisplayOn;
    default: return DisplayUnknown;
    }
}
