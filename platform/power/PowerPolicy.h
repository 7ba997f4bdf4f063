#pragma once
// The older power-policy calls of POWRPROF over the simulated machine: which
// sleep states the machine allows, its hibernation flag, and the power-button
// and critical-battery actions of the active scheme.
//
// What the machine allows lives in HKEY_LOCAL_MACHINE\Software\KestrovaPlatform\Power
// (REG_DWORD, 1 when absent; `kplat reg add` changes them): "SuspendAllowed" and
// "HibernateEnabled", the hibernation flag that CallNtPowerInformation with
// SystemReserveHiberFile sets (and journals as HiberFile). Shutting down is
// always allowed: the simulated machine can always be switched off.
//
// The policies map onto the active scheme of the power-scheme store
// (PowerSchemeStore.h): the power-button action (AC and DC) and the critical
// battery action (AC and DC); the store's indexes 0 nothing, 1 sleep,
// 2 hibernate, 3 shut down are PowerActionNone, Sleep, Hibernate, ShutdownOff.
#include <cstdint>
#include <string_view>

#include "platform/base/WinTypes.h"

using BOOLEAN = std::uint8_t;
using NTSTATUS = std::int32_t;

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002u);

// POWER_INFORMATION_LEVEL: only the hibernation file is simulated.
inline constexpr int SystemReserveHiberFile = 10;

// POWER_ACTION
inline constexpr DWORD PowerActionNone = 0;
inline constexpr DWORD PowerActionSleep = 2;
inline constexpr DWORD PowerActionHibernate = 3;
inline constexpr DWORD PowerActionShutdownOff = 6;
// SYSTEM_POWER_STATE
inline constexpr DWORD PowerSystemUnspecified = 0;
inline constexpr DWORD PowerSystemSleeping1 = 2;
inline constexpr DWORD PowerSystemHibernate = 5;
inline constexpr DWORD PowerSystemShutdown = 6;

inline constexpr int DISCHARGE_POLICY_CRITICAL = 0;
inline constexpr int NUM_DISCHARGE_POLICIES = 4;

struct POWER_ACTION_POLICY {
    DWORD Action = PowerActionNone;
    DWORD Flags = 0;
    DWORD EventCode = 0;
};

struct SYSTEM_POWER_LEVEL {
    BOOLEAN Enable = 0;
    DWORD BatteryLevel = 0;
    POWER_ACTION_POLICY PowerPolicy;
    DWORD MinSystemState = PowerSystemUnspecified;
};

struct GLOBAL_USER_POWER_POLICY {
    POWER_ACTION_POLICY PowerButtonAc;
    POWER_ACTION_POLICY PowerButtonDc;
    SYSTEM_POWER_LEVEL DischargePolicy[NUM_DISCHARGE_POLICIES];
};

struct GLOBAL_POWER_POLICY {
    GLOBAL_USER_POWER_POLICY user;
};

// The per-scheme part: nothing of it is simulated.
struct POWER_POLICY {};

namespace plat {

BOOLEAN IsPwrShutdownAllowed();
BOOLEAN IsPwrSuspendAllowed();
BOOLEAN IsPwrHibernateAllowed();

// SystemReserveHiberFile with a one-byte boolean in `input`: sets the hibernation
// flag. STATUS_ACCESS_DENIED for a caller who may not change the machine
// (administrators only, as on Windows), STATUS_INVALID_PARAMETER for a bad
// buffer, STATUS_NOT_IMPLEMENTED for any other level.
NTSTATUS CallNtPowerInformation(int level, const void* input, ULONG inputSize, void* output, ULONG outputSize);

// The active scheme's policies; FALSE_ with the store's error.
BOOL GetCurrentPowerPolicies(GLOBAL_POWER_POLICY* global, POWER_POLICY* policy);
// The active scheme's index among the store's schemes (enumeration order).
BOOL GetActivePwrScheme(UINT* scheme);
// Writes the global policy into the scheme of that index and makes it active.
BOOL SetActivePwrScheme(UINT scheme, const GLOBAL_POWER_POLICY* global, const POWER_POLICY* policy);

} // namespace plat
