#pragma once
// The vocabulary of the event stream. Every number here is stored in the event
// store and sent to the server unchanged: never renumber one.
#include <cstdint>

// Column `type` of monitor_event; what each does to the states is applied by
// CSystemState::SetByEvent.
enum EventType : std::int32_t {
    EventNotSpecified = -1,
    EventServiceStart = 1,
    EventServiceStop = 2,
    EventStorageStarted = 3,
    EventStorageStopped = 4,
    EventPowerOn = 100,
    EventPowerOff = 101,
    EventSuspend = 102,
    EventHibernate = 103,
    EventResume = 104,
    EventUserActive = 200,
    EventUserIdle = 201,
    EventDisplayOn = 300,
    EventDisplayOff = 301,
    EventACCharged = 400,
    EventACCharging = 401,
    EventACNoBattery = 402,
    EventOnBattery = 403,
    EventPowerSourceUnknown = 404,
    EventGridOn = 500,
    EventGridOff = 501,
    EventGridUnknown = 502,
    EventException = 2000, // the type of every exception record; never in monitor_event
};

// Column `cause` of monitor_event.
enum EventCause : std::int32_t {
    CauseUserWake = 1000,
    CauseIdleTimeout = 1001,
    CauseMachineShutdown = 2001,
    CauseStopRecordedAtStart = 2002,
    CauseServiceStop = 2003,
    CauseAutomaticWake = 3001,
    CauseCriticalWake = 3002,
    CauseUserInput = 4001,
    CauseMeasuredPower = 5000,
    CauseNone = 20000,
};

// The five kinds of system state; 0 means no kind is set (never valid when stored).
enum SystemStateType : std::int32_t {
    StateTypeNone = 0,
    StateTypeCPU = 1,
    StateTypeDisplay = 2,
    StateTypeUser = 3,
    StateTypePower = 4, // the power source
    StateTypeGrid = 5,  // mains power
};

enum SystemStateValue : std::int32_t {
    StateUnknown = 0,
    StateOff = 1,
    StateSuspend = 2,
    StateHibernate = 3,
    StateOn = 4,
    StateUserActive = 5,
    StateUserIdle = 6,
    StatePowerAdapterCharged = 7,
    StatePowerAdapterCharging = 8,
    StatePowerAdapterNoBattery = 9,
    StateBattery = 10,
};

// The target of a power-state change; -1 where no target is set.
enum _ECPU_STATE : std::int32_t {
    CPU_STATE_NONE = -1,
    CPU_STATE_ON = 0,
    CPU_STATE_SUSPEND = 1,
    CPU_STATE_HIBERNATE = 2,
    CPU_STATE_OFF = 3,
    CPU_STATE_STOP = 4,
};

// "ON", "SUSPEND", "HIBERNATE", "OFF", "STOP", or "unknown" for any other value.
const char* CpuStateToString(std::int32_t cpuState) noexcept;
