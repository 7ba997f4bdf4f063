#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kestrovaqx/config/PowerTargets.h"

namespace {

using Task = ProfileTaskSettings;
using App = CProtectedAppSettings;

TEST(PowerTargets, TaskPowerStateGivesTargetAndReboot)
{
    const struct {
        std::int32_t powerState;
        TaskPowerTarget expected;
    } cases[] = {
        {Task::Shutdown, {CPU_STATE_OFF, false}},
        {Task::Suspend, {CPU_STATE_SUSPEND, false}},
        {Task::Hibernate, {CPU_STATE_HIBERNATE, false}},
        {Task::Reboot, {CPU_STATE_OFF, true}},
        {Task::Adaptive, {CPU_STATE_NONE, false}},
        {5, {CPU_STATE_NONE, false}},
        {-1, {CPU_STATE_NONE, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TaskPowerStateToTarget(c.powerState), c.expected) << "power state " << c.powerState;
    }
}

TEST(PowerTargets, TargetGivesStateChangeType)
{
    const struct {
        std::int32_t target;
        _STATE_CHANGE_TYPE expected;
    } cases[] = {
        {CPU_STATE_SUSPEND, STATE_CHANGE_STANDBY},  {CPU_STATE_HIBERNATE, STATE_CHANGE_HIBERNATE},
        {CPU_STATE_OFF, STATE_CHANGE_SHUTDOWN},     {CPU_STATE_ON, STATE_CHANGE_NONE},
        {CPU_STATE_STOP, STATE_CHANGE_NONE},        {CPU_STATE_NONE, STATE_CHANGE_NONE},
    };
    for (const auto& c : cases) EXPECT_EQ(CpuStateToStateChangeType(c.target), c.expected) << "target " << c.target;
}

TEST(PowerTargets, ProtectedTransitionsGiveScriptMask)
{
    const struct {
        std::int32_t transitions;
        std::int32_t expected;
    } cases[] = {
        {App::None, 0},
        {App::Shutdown, STATE_CHANGE_SHUTDOWN},
        {App::Sleep, STATE_CHANGE_STANDBY | STATE_CHANGE_HIBERNATE},
        {App::Hibernate, STATE_CHANGE_HIBERNATE},
        {App::Shutdown | App::Hibernate, STATE_CHANGE_SHUTDOWN | STATE_CHANGE_HIBERNATE},
        {App::Shutdown | App::Sleep | App::Hibernate, STATE_CHANGE_SHUTDOWN | STATE_CHANGE_STANDBY | STATE_CHANGE_HIBERNATE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProtectedTransitionsToScriptMask(c.transitions), c.expected) << "transitions " << c.transitions;
    }
}

TEST(PowerTargets, TargetGivesProtectedTransitions)
{
    const struct {
        std::int32_t target;
        std::int32_t expected;
    } cases[] = {
        {CPU_STATE_SUSPEND, App::Sleep},
        // An application that protects only hibernation must hold off a hibernation.
        {CPU_STATE_HIBERNATE, App::Sleep | App::Hibernate},
        {CPU_STATE_OFF, App::Shutdown},
        {CPU_STATE_ON, App::Shutdown},
        {CPU_STATE_NONE, App::Shutdown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CpuStateToProtectedTransitions(c.target), c.expected) << "target " << c.target;
    }
}

TEST(PowerTargets, Texts)
{
    const struct {
        std::int32_t value;
        std::u16string target;
        std::u16string powerState;
    } cases[] = {
        {0, u"ON", u"SHUTDOWN"}, {1, u"SUSPEND", u"SUSPEND"}, {2, u"HIBERNATE", u"HIBERNATE"},
        {3, u"SHUTDOWN", u"ADAPTIVE"}, // where the store's CpuStateToString says "OFF"
        {4, u"", u"REBOOT"},     {5, u"", u""}, {-1, u"", u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CpuStateToTargetText(c.value), c.target) << c.value;
        EXPECT_EQ(ProfilePowerStateToText(c.value), c.powerState) << c.value;
    }
}

TEST(PowerTargets, AgentDisplayStateGivesMonitorDisplayState)
{
    const struct {
        std::int32_t agent;
        DisplayState expected;
    } cases[] = {
        {AgentDisplayOn, DisplayOn}, {AgentDisplayLow, DisplayOff}, {AgentDisplayOff, DisplayOff},
        {0, DisplayUnknown},         {3, DisplayUnknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AgentDisplayStateToDisplayState(c.agent), c.expected) << "agent state " << c.agent;
    }
}

} // namespace
