#pragma once
// Every way the client numbers a power target and a display state, in one place,
// with the conversions between them. The numbers travel (in records, the store,
// logs and agents' calls), so each encoding keeps its own values; code names them
// from here and never writes a bare number.
//
// Power target:
//   _ECPU_STATE          the state-change manager's target, also the request's
//                        TargetState (Store/EventTypes.h): -1 none, 0 on,
//                        1 standby, 2 hibernate, 3 off, 4 stop
//   ProfilePowerState    a profile task's PowerState (ProfileTaskSettings.h):
//                        0 shutdown, 1 suspend, 2 hibernate, 3 adaptive, 4 reboot
//   ProtectedTransition  the transitions an application protects, bits 1 shutdown,
//                        2 sleep, 4 hibernate (ProtectedAppSettings.h)
//   _STATE_CHANGE_TYPE   the scripting library's kind of change, single bits
//   SystemStateValue     the store's CPU states StateOff to StateOn (EventTypes.h)
// and who asked for a change: StateChangeOrigin (StateChangeQuery.h).
// Display state:
//   DisplayState         the monitor's and the store's: StateOff, StateOn, StateUnknown
//   ConsoleDisplayState  the data of a display power-setting notice
//   AgentDisplayState    what a session agent reports
#include <cstdint>
#include <string_view>

#include "kestrovaqx/Store/EventTypes.h"
#include "kestrovaqx/config/ProfileTaskSettings.h"
#include "kestrovaqx/config/ProtectedAppSettings.h"
#include "kestrovaqx/power/StateChangeQuery.h"

using ProfilePowerState = ProfileTaskSettings::ProfilePowerState;
using ProtectedTransition = CProtectedAppSettings::ProtectedTransition;
using ScriptLanguage = CProtectedAppSettings::ScriptLanguage;

// Single bits, or-ed into the mask of changes a script runs for.
enum _STATE_CHANGE_TYPE : std::int32_t {
    STATE_CHANGE_NONE = -1, // a target without a kind of change
    STATE_CHANGE_STANDBY = 1,
    STATE_CHANGE_RESUME_STANDBY = 2,
    STATE_CHANGE_HIBERNATE = 4,
    STATE_CHANGE_RESUME_HIBERNATE = 8,
    STATE_CHANGE_SHUTDOWN = 16,
    STATE_CHANGE_RESUME_SHUTDOWN = 32,
    STATE_CHANGE_LOGON = 64,
    STATE_CHANGE_LOGOFF = 128,
    STATE_CHANGE_FORCED_SHUTDOWN = 256,
};

using DisplayState = SystemStateValue;
inline constexpr DisplayState DisplayOff = StateOff;
inline constexpr DisplayState DisplayOn = StateOn;
inline constexpr DisplayState DisplayUnknown = StateUnknown;

// First data byte of a console display (or monitor power) setting notice.
enum ConsoleDisplayState : std::uint32_t {
    ConsoleDisplayOff = 0,
    ConsoleDisplayOn = 1,
    ConsoleDisplayDimmed = 2,
};

enum AgentDisplayState : std::int32_t {
    AgentDisplayOn = -1,
    AgentDisplayLow = 1,
    AgentDisplayOff = 2,
};

// What a profile task's power state asks of the state-change manager. Adaptive
// and unknown states have no target (CPU_STATE_NONE): adaptive runs a task of
// its own, an unknown one is not scheduled.
struct TaskPowerTarget {
    _ECPU_STATE Target = CPU_STATE_NONE;
    bool Reboot = false;
    friend bool operator==(const TaskPowerTarget&, const TaskPowerTarget&) = default;
};
TaskPowerTarget TaskPowerStateToTarget(std::int32_t powerState) noexcept;

// Standby, hibernate and off give their kind of change; any other target none.
_STATE_CHANGE_TYPE CpuStateToStateChangeType(std::int32_t target) noexcept;

// The changes an application's save script runs for: shutdown for Shutdown,
// standby and hibernate for Sleep, hibernate for Hibernate, or-ed.
std::int32_t ProtectedTransitionsToScriptMask(std::int32_t transitions) noexcept;

// The transitions whose protected applications a change to `target` concerns:
// standby is a sleep, hibernate both a sleep and a hibernation (so that an
// application protecting only hibernation is honoured too), any other target a
// shutdown.
std::int32_t CpuStateToProtectedTransitions(std::int32_t target) noexcept;

// "ON", "SUSPEND", "HIBERNATE", "SHUTDOWN", else empty: the target as the state
// change's log lines and exception texts name it.
std::u16string_view CpuStateToTargetText(std::int32_t target) noexcept;
// "SHUTDOWN", "SUSPEND", "HIBERNATE", "ADAPTIVE", "REBOOT", else empty.
std::u16string_view ProfilePowerStateToText(std::int32_t powerState) noexcept;

// Low power and off count as off, on as on, anything else as unknown.
DisplayState AgentDisplayStateToDisplayState(std::int32_t agentState) noexcept;
