#pragma once
// The power scheme utilities over the power-setting interface of the machine
// (platform/power). See PowerSchemeUtils.h for what each operation promises.
//
// The schemes the service enforces carry a hidden custom setting, the managed
// marker (AC index 1 = managed), so that they can be found and deleted later; the
// marker's subgroup and setting are made on the first marker operation.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/QXLog.h"
#include "kestrovaqx/power/PowerSchemeUtils.h"
#include "kestrovaqx/power/SleepPreventer.h"
#include "platform/base/WinTypes.h"

class CVistaPowerSchemeUtils : public IPowerSchemeUtils {
    QX_CLASS_LOGGER("OSPowerUtils.VistaPowerSchemeUtils")
public:
    // The managed marker.
    static constexpr GUID kKestrovaSubgroup = MakeGuid("78067E25-D8E4-4D43-B026-D40F30970DBC");
    static constexpr GUID kKestrovaManagedSetting = MakeGuid("DC2CC6FA-C204-42DD-A95B-1C60D06B36FE");

    // A null clock means the process clock; tests pass a ManualClock for the
    // keep-awake deadline.
    explicit CVistaPowerSchemeUtils(plat::IClock* clock = nullptr);
    ~CVistaPowerSchemeUtils() override;

    void SetActivePowerScheme(const std::u16string& guid) override;
    void CreatePowerScheme(const CPowerScheme& scheme, bool setActive, bool managed) override;
    std::u16string GetActivePowerSchemeID() override;
    CPowerScheme GetPowerScheme(const std::u16string& guid) override;
    void GetAllPowerSchemes(std::vector<CPowerScheme>& schemes) override;
    void DeletePowerScheme(const std::u16string& guid) override;
    void DeleteManagedPowerSchemes() override;
    bool IsOnBatteryPower() override;
    bool DoesSchemeExist(const std::u16string& guid) override;
    void PreventSleepForSchemeTimeout() override;
    void CancelPreventSleep() override;

    // The schemes of GetAllPowerSchemes that carry the managed marker, in
    // enumeration order.
    void GetManagedPowerSchemes(std::vector<CPowerScheme>& schemes);
    bool GetKestrovaManagesScheme(const std::u16string& guid) override;
    void SetKestrovaManagesScheme(const CPowerScheme& scheme, bool managed);
    // Makes the marker's subgroup and setting once; a failure leaves it to be
    // tried again by the next marker operation.
    void InitKestrovaPowerSettings();
    // Copies the active scheme to the GUID (when there is no such scheme yet) and
    // gives it the name and description.
    void CreateScheme(const GUID& guid, const std::u16string& name, const std::u16string& description);
    void SetLockOnResume(const CPowerScheme& scheme);
    // Keeps the machine awake for at least the seconds from now.
    void PreventSleep(std::uint32_t seconds);

    const CSleepPreventer& SleepPreventer() const noexcept { return m_sleepPreventer; }

private:
    using AttributeWriter = DWORD (*)(const GUID*, const GUID*, DWORD);

    std::mutex m_initLock;
    bool m_initialised = false;               // guarded by m_initLock
    AttributeWriter m_attributeWriter = nullptr; // guarded by m_initLock
    CSleepPreventer m_sleepPreventer;
};
