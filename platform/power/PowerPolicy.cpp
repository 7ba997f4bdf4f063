#include "platform/power/PowerPolicy.h"

#include <vector>

#include "platform/base/WinError.h"
#include "platform/power/PowerActions.h"
#include "platform/power/PowerSchemeStore.h"
#include "platform/registry/Registry.h"

namespace {

constexpr std::u16string_view kPowerKey = u"Software\\KestrovaPlatform\\Power";

// The value when it is a REG_DWORD, else 1.
DWORD AllowedValue(std::u16string_view name)
{
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kPowerKey, KEY_READ) != ERROR_SUCCESS) return 1;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    if (plat::RegQueryValueBytes(key, name, &type, &data) != ERROR_SUCCESS || type != REG_DWORD || data.size() != 4)
        return 1;
    return static_cast<DWORD>(data[0]) | static_cast<DWORD>(data[1]) << 8 | static_cast<DWORD>(data[2]) << 16 |
           static_cast<DWORD>(data[3]) << 24;
}

DWORD ActionFromIndex(DWORD index)
{
    switch (index) {
    case 1: return PowerActionSleep;
    case 2: return PowerActionHibernate;
    case 3: return PowerActionShutdownOff;
    default: return PowerActionNone;
    }
}

DWORD IndexFromAction(DWORD action)
{
    switch (action) {
    case PowerActionSleep: return 1;
    case PowerActionHibernate: return 2;
    case PowerActionShutdownOff: return 3;
    default: return 0;
    }
}

DWORD SchemeAt(UINT index, GUID* scheme) { return plat::PowerEnumerate(ACCESS_SCHEME, nullptr, index, scheme); }

} // namespace

namespace plat {

BOOLEAN IsPwrShutdownAllowed() { return 1; }
BOOLEAN IsPwrSuspendAllowed() { return AllowedValue(u"SuspendAllowed") != 0 ? 1 : 0; }
BOOLEAN IsPwrHibernateAllowed() { return AllowedValue(u"HibernateEnabled") != 0 ? 1 : 0; }

NTSTATUS CallNtPowerInformation(int level, const void* input, ULONG inputSize, void* /*output*/, ULONG /*outputSize*/)
{
    if (level != SystemReserveHiberFile) return STATUS_NOT_IMPLEMENTED;
    if (input == nullptr || inputSize < sizeof(BOOLEAN)) return STATUS_INVALID_PARAMETER;
    const DWORD enabled = *static_cast<const BOOLEAN*>(input) != 0 ? 1 : 0;
    plat::RegKey key;
    if (key.Create(HKEY_LOCAL_MACHINE, kPowerKey, KEY_ALL_ACCESS) != ERROR_SUCCESS) return STATUS_ACCESS_DENIED;
    const BYTE data[4] = {static_cast<BYTE>(enabled), 0, 0, 0};
    if (RegSetValueEx(key, u"HibernateEnabled", REG_DWORD, data, sizeof data) != ERROR_SUCCESS)
        return STATUS_ACCESS_DENIED;
    RecordPowerAction(power_action::kHiberFile, enabled ? "reserve=1" : "reserve=0");
    return STATUS_SUCCESS;
}

BOOL GetActivePwrScheme(UINT* scheme)
{
    if (scheme == nullptr) return FALSE_;
    GUID active{};
    if (PowerGetActiveScheme(&active) != ERROR_SUCCESS) return FALSE_;
    GUID each{};
    for (UINT i = 0; SchemeAt(i, &each) == ERROR_SUCCESS; ++i) {
        if (each == active) {
            *scheme = i;
            return TRUE_;
        }
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE_;
}

BOOL GetCurrentPowerPolicies(GLOBAL_POWER_POLICY* global, POWER_POLICY* policy)
{
    if (global == nullptr || policy == nullptr) return FALSE_;
    GUID active{};
    if (PowerGetActiveScheme(&active) != ERROR_SUCCESS) return FALSE_;
    DWORD ac = 0, dc = 0;
    if (PowerReadACValueIndex(&active, &GUID_SYSTEM_BUTTON_SUBGROUP, &GUID_POWERBUTTON_ACTION, &ac) != ERROR_SUCCESS ||
        PowerReadDCValueIndex(&active, &GUID_SYSTEM_BUTTON_SUBGROUP, &GUID_POWERBUTTON_ACTION, &dc) != ERROR_SUCCESS)
        return FALSE_;
    *global = GLOBAL_POWER_POLICY{};
    global->user.PowerButtonAc.Action = ActionFromIndex(ac);
    global->user.PowerButtonDc.Action = ActionFromIndex(dc);
    // A store written before it had the critical battery action reads as none.
    DWORD critical = 0;
    if (PowerReadDCValueIndex(&active, &GUID_BATTERY_SUBGROUP, &GUID_CRITICAL_BATTERY_ACTION, &critical) ==
        ERROR_SUCCESS) {
        SYSTEM_POWER_LEVEL& level = global->user.DischargePolicy[DISCHARGE_POLICY_CRITICAL];
        level.PowerPolicy.Action = ActionFromIndex(critical);
        level.Enable = level.PowerPolicy.Action != PowerActionNone ? 1 : 0;
        level.MinSystemState = level.PowerPolicy.Action == PowerActionHibernate ? PowerSystemHibernate
                                                                                : PowerSystemUnspecified;
    }
    return TRUE_;
}

BOOL SetActivePwrScheme(UINT index, const GLOBAL_POWER_POLICY* global, const POWER_POLICY* /*policy*/)
{
    GUID scheme{};
    if (SchemeAt(index, &scheme) != ERROR_SUCCESS) return FALSE_;
    if (global != nullptr) {
        const GLOBAL_USER_POWER_POLICY& user = global->user;
        const SYSTEM_POWER_LEVEL& critical = user.DischargePolicy[DISCHARGE_POLICY_CRITICAL];
        const DWORD criticalIndex = critical.Enable ? IndexFromAction(critical.PowerPolicy.Action) : 0;
        if (PowerWriteACValueIndex(&scheme, &GUID_SYSTEM_BUTTON_SUBGROUP, &GUID_POWERBUTTON_ACTION,
                                   IndexFromAction(user.PowerButtonAc.Action)) != ERROR_SUCCESS ||
            PowerWriteDCValueIndex(&scheme, &GUID_SYSTEM_BUTTON_SUBGROUP, &GUID_POWERBUTTON_ACTION,
                                   IndexFromAction(user.PowerButtonDc.Action)) != ERROR_SUCCESS ||
            PowerWriteACValueIndex(&scheme, &GUID_BATTERY_SUBGROUP, &GUID_CRITICAL_BATTERY_ACTION, criticalIndex) !=
                ERROR_SUCCESS ||
            PowerWriteDCValueIndex(&scheme, &GUID_BATTERY_SUBGROUP, &GUID_CRITICAL_BATTERY_ACTION, criticalIndex) !=
                ERROR_SUCCESS)
            return FALSE_;
    }
    return PowerSetActiveScheme(&scheme) == ERROR_SUCCESS ? TRUE_ : FALSE_;
}

} // namespace plat
