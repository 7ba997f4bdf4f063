#pragma once
// The power-broadcast notices that the service's control handler receives (event
// types of a power event) and the power settings whose changes it is told of.
// Header only; the values are those Windows uses, because they travel in logs.
#include <cstdint>

#include "platform/base/WinTypes.h"
#include "platform/com/Guid.h"

inline constexpr DWORD PBT_APMQUERYSUSPEND = 0x0000;
inline constexpr DWORD PBT_APMQUERYSTANDBY = 0x0001;
inline constexpr DWORD PBT_APMQUERYSUSPENDFAILED = 0x0002;
inline constexpr DWORD PBT_APMQUERYSTANDBYFAILED = 0x0003;
inline constexpr DWORD PBT_APMSUSPEND = 0x0004;
inline constexpr DWORD PBT_APMSTANDBY = 0x0005;
inline constexpr DWORD PBT_APMRESUMECRITICAL = 0x0006;
inline constexpr DWORD PBT_APMRESUMESUSPEND = 0x0007;
inline constexpr DWORD PBT_APMRESUMESTANDBY = 0x0008;
inline constexpr DWORD PBT_APMBATTERYLOW = 0x0009;
inline constexpr DWORD PBT_APMPOWERSTATUSCHANGE = 0x000A;
inline constexpr DWORD PBT_APMOEMEVENT = 0x000B;
inline constexpr DWORD PBT_APMRESUMEAUTOMATIC = 0x0012;
inline constexpr DWORD PBT_POWERSETTINGCHANGE = 0x8013;

// The display of the console: data byte 0 off, 1 on (and, for the console display
// state, 2 dimmed).
inline constexpr GUID GUID_MONITOR_POWER_ON = MakeGuid("02731015-4510-4526-99E6-E5A17EBD1AEA");
inline constexpr GUID GUID_CONSOLE_DISPLAY_STATE = MakeGuid("6FE69556-704A-47A0-8F24-C28D936FDA47");
