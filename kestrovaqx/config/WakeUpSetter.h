#pragma once
// Applies wake-up settings to the PC's devices through WMI: finds the mice, the
// keyboards and the network adapters ("root\CIMV2"), writes the power classes of
// "root\WMI" for them, and records one result per device. One run on one thread;
// the two WMI connections are made at first use and closed by the destructor.
#include <memory>

#include "common/QXLog.h"
#include "common/WMIConnection.h"
#include "kestrovaqx/config/WakeUpDeviceList.h"
#include "kestrovaqx/config/WakeUpSettings.h"

class CWakeUpSetter {
public:
    CWakeUpSetter();
    ~CWakeUpSetter();
    CWakeUpSetter(const CWakeUpSetter&) = delete;
    CWakeUpSetter& operator=(const CWakeUpSetter&) = delete;

    // Fills result with the mice, the keyboards and one combined result per network
    // adapter. Problems with a device type become device states and log lines;
    // what escapes is a failure to delete the "USBBIOSx" value (when keyboard and
    // mouse wake-up are both disabled) and exceptions outside CQuorlanException.
    void EnforceConfig(const CWakeUpSettings& settings, CWakeUpDeviceList& result);

private:
    void ConnectIfNeeded();
    void GetDevices(WakeUpDeviceType type, CWakeUpDeviceList& list);
    void SetProperty(const char16_t* className, const char16_t* propertyName, bool value, CWakeUpDeviceList& list);
    void DoSet(WakeUpChoice choice, CWakeUpDeviceList& list);
    void ConfigureDevices(WakeUpDeviceType type, WakeUpChoice choice, CWakeUpDeviceList& list);
    void ConfigureNetworkAdapters(const CWakeUpSettings& settings, CWakeUpDeviceList& result);
    static void DeleteUsbBiosValue();

    std::unique_ptr<CWMIConnection> m_deviceConnection; // root\CIMV2
    std::unique_ptr<CWMIConnection> m_powerConnection;  // root\WMI

    QX_CLASS_LOGGER("ClientConfig.CWakeUpSetter")
};

// The state of a network card from the states of its three settings: Failed when
// two that were acted on disagree, else the first that was acted on, else Unchanged.
WakeUpDeviceState CombineNicStates(WakeUpDeviceState nic1, WakeUpDeviceState nic2, WakeUpDeviceState nic3) noexcept;
