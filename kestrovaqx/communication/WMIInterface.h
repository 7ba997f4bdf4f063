#pragma once
// Writes the inventory answer for a request: every requested class that WMI
// knows, namespace by namespace, with the chosen properties of each instance;
// network adapters get their wake settings (root\wmi) and their driver's
// parameters (the adapter's class key in the registry), keyboards and pointing
// devices their wake setting.
//
// The answer, a UTF-16 text without declaration ("\t" indents property lines):
//   <Inventory>
//   <Win32_Keyboard>
//   <Win32_KeyboardInstance>
//   	<Name>Enhanced (101- or 102-key)</Name>
//   	<NumberOfFunctionKeys vt_type="3" cim_type="18">12</NumberOfFunctionKeys>
//   <MSPower_DeviceWakeEnable>
//   	<Active vt_type="11" cim_type="11">-1</Active>
//   	<Enable vt_type="11" cim_type="11">-1</Enable>
//   </MSPower_DeviceWakeEnable>
//   </Win32_KeyboardInstance>
//   </Win32_Keyboard>
//   </Inventory>
// A string value has no attributes; a value that has no text (NULL, or an array
// other than of sint32, uint16 or string items) is an empty element; an array of
// those items holds one "element" line per item, each ended by CR LF.
//
// One object serves one request on one thread: the constructor puts the thread
// into the multithreaded COM apartment and the destructor takes it out.
#include <string>
#include <string_view>
#include <vector>

#include "common/QXLog.h"
#include "kestrovaqx/communication/CIMRequest.h"
#include "platform/wmi/Wbem.h"

class CWMIInterface {
    QX_CLASS_LOGGER("KestrovaQX.CWMIInterface")

public:
    CWMIInterface();
    ~CWMIInterface();
    CWMIInterface(const CWMIInterface&) = delete;
    CWMIInterface& operator=(const CWMIInterface&) = delete;

    // Connects to the namespace unless connected to it already (exact text);
    // raises when WMI refuses.
    bool Connect(const std::u16string& wmiNamespace);
    const std::u16string& GetNamespace() const noexcept { return m_namespace; }

    // Appends the whole answer to `out`. A namespace that cannot be connected
    // adds "Failed to connect to WMI: <namespace>" to `errors` and its classes
    // are left out; a class WMI does not know is left out silently. Any other
    // WMI or registry failure raises (the text written so far is then of no use).
    void GatherClassData(const CCIMRequestData& request, std::u16string& out, std::vector<std::u16string>& errors);

    // The wake elements of an adapter (up to three) or of a keyboard or pointing
    // device (one), read from root\wmi; the connection returns to the namespace
    // it had.
    void GatherNICSupplementalData(IWbemClassObject* adapter, std::u16string& out);
    void GatherHIDSupplementalData(IWbemClassObject* device, std::u16string& out);
    // The "RegistryParams" element of an adapter, from its "Ndi\Params" key.
    void GatherNICRegistryData(IWbemClassObject* adapter, std::u16string& out);
    // The instance of the class (in the connected namespace) whose upper-cased
    // "InstanceName" holds the device part of the source's "PNPDeviceID" (the
    // text between its first two backslashes); null when there is none.
    CComPtr<IWbemClassObject> FindPNPMatchingClassObject(IWbemClassObject* source, const std::u16string& wmiClass);

    // One property line; a name that is not a WMI name is left out with a warning.
    static void WriteProperty(std::u16string_view name, const VARIANT& value, CIMTYPE type, std::u16string& out);
    // The item lines of an array of sint32, uint16 or string items into `items`;
    // DISP_E_BADVARTYPE for other item types.
    static HRESULT WriteArrayValue(std::u16string_view name, const VARIANT& value, CIMTYPE type, std::u16string& items);

private:
    void GatherWakeData(IWbemClassObject* device, bool adapter, std::u16string& out);
    void WriteInstance(const CCIMClassRequestData& request, IWbemClassObject* instance, std::u16string& out);

    CComPtr<IWbemLocator> m_locator;
    CComPtr<IWbemServices> m_services;
    std::u16string m_namespace;
    bool m_connected = false;
    bool m_comInitialized = false;
};
