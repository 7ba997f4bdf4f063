#include "kestrovaqx/config/WakeUpSetter.h"

#include <algorithm>

#include "common/ErrorReporting.h"
#include "platform/registry/Registry.h"

namespace {

constexpr char16_t kDeviceNamespace[] = u"root\\CIMV2";
constexpr char16_t kPowerNamespace[] = u"root\\WMI";
constexpr char16_t kUsbServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\usb";
constexpr char16_t kUsbBiosValue[] = u"USBBIOSx";
constexpr char16_t kInstanceName[] = u"InstanceName";

// Device names in the log lines of a single device.
constexpr std::size_t kNameLength = 128;

bool IsNetworkType(WakeUpDeviceType type) noexcept
{
    return type >= WakeUpDeviceType::NetworkCards && type <= WakeUpDeviceType::NIC3;
}

} // namespace

CWakeUpSetter::CWakeUpSetter() = default;

CWakeUpSetter::~CWakeUpSetter() = default;

void CWakeUpSetter::ConnectIfNeeded()
{
    if (!m_deviceConnection) m_deviceConnection = std::make_unique<CWMIConnection>();
    if (!m_deviceConnection->IsConnected()) m_deviceConnection->Connect(kDeviceNamespace);
    if (!m_powerConnection) m_powerConnection = std::make_unique<CWMIConnection>();
    if (!m_powerConnection->IsConnected()) m_powerConnection->Connect(kPowerNamespace);
}

void CWakeUpSetter::GetDevices(WakeUpDeviceType type, CWakeUpDeviceList& list)
{
    CTraceScope trace(u"CWakeUpSetter::GetDevices");
    list.Clear();
    ConnectIfNeeded();
    if (!m_deviceConnection) ThrowSanityFailureA(QX_HERE, "Unexpected NULL WMI connection");
    if (!m_deviceConnection->IsConnected()) ThrowSanityFailureA(QX_HERE, "Not connected to WMI");

    const char16_t* query = nullptr;
    std::u16string idProperty;
    switch (type) {
    case WakeUpDeviceType::Mice:
        query = u"SELECT DeviceID, Description FROM Win32_PointingDevice";
        idProperty = u"DeviceID";
        break;
    case WakeUpDeviceType::Keyboards:
        query = u"SELECT DeviceID, Description FROM Win32_Keyboard";
        idProperty = u"DeviceID";
        break;
    case WakeUpDeviceType::NetworkCards:
    case WakeUpDeviceType::NIC1:
    case WakeUpDeviceType::NIC2:
    case WakeUpDeviceType::NIC3:
        query = u"SELECT PNPDeviceID, Description, AdapterType FROM Win32_NetworkAdapter";
        idProperty = u"PNPDeviceID";
        break;
    default: ThrowSanityFailure(QX_HERE, u"Unrecognized device type of {0:%i}.", static_cast<std::int32_t>(type));
    }

    CWMIResultSet rs = m_deviceConnection->ExecuteQuery(query);
    while (rs.Next()) {
        if (rs.IsFieldNull(idProperty)) continue;
        const std::u16string pnpId = rs.GetField(idProperty);
        // Software adapters (WAN miniports, Bluetooth PAN, ...) have no wake-up to set.
        if (IsNetworkType(type) && pnpId.find(u"\\MS_") != std::u16string::npos) continue;
        std::u16string id = DeviceIdFromPnpId(pnpId);
        // The remote desktop's input devices are not the PC's.
        if (id.empty() || id == u"*SMS_MOUSE" || id == u"*SMS_KEYBOARD") continue;
        CWakeUpDevice device;
        device.DeviceId = std::move(id);
        device.Description = rs.IsFieldNull(u"Description") ? std::u16string() : rs.GetField(u"Description");
        device.DeviceType = type;
        device.PnpDeviceId = pnpId;
        list.Add(device);
    }
}

void CWakeUpSetter::SetProperty(const char16_t* className, const char16_t* propertyName, bool value,
                                CWakeUpDeviceList& list)
{
    CTraceScope trace(u"CWakeUpSetter::SetProperty", u"class", className);
    ConnectIfNeeded();
    list.SetAllStates(WakeUpDeviceState::NoMatchingInstance);

    CWMIResultSet rs = m_powerConnection->ExecuteQuery(u"SELECT * FROM " + std::u16string(className));
    std::size_t handled = 0;
    while (handled < list.size() && rs.Next()) {
        if (rs.IsFieldNull(kInstanceName)) continue;
        const std::u16string instanceName = rs.GetField(kInstanceName);
        // By the full instance id: identical devices share their short id.
        auto device = std::find_if(list.begin(), list.end(), [&](const CWakeUpDevice& d) {
            return d.State == WakeUpDeviceState::NoMatchingInstance && InstanceNameMatchesPnpId(instanceName, d.PnpDeviceId);
        });
        if (device == list.end()) continue;
        ++handled;
        try {
            VARIANT setting = VARIANT::FromBool(value);
            rs.SetFieldImp(propertyName, setting);
            rs.SaveCurrent();
            device->State = WakeUpDeviceState::Configured;
        } catch (const CWMINotSupported&) {
            throw;
        } catch (const CQuorlanException& e) {
            // One device that refuses the change does not undo the others.
            LogCaughtException(QX_HERE, &e);
            Log(qxlog::Error(), u"Failed to configure {0:%s}.", device->GetDescriptiveName(kNameLength));
            device->State = WakeUpDeviceState::Failed;
        }
    }
}

void CWakeUpSetter::DoSet(WakeUpChoice choice, CWakeUpDeviceList& list)
{
    CTraceScope trace(u"CWakeUpSetter::DoSet");
    if (list.empty()) return;
    const WakeUpDeviceType type = list[0].DeviceType;
    for (const CWakeUpDevice& device : list) {
        if (device.DeviceType != type)
            ThrowSanityFailureA(QX_HERE, "This method can only work on devices of the same type.");
    }
    if (type == WakeUpDeviceType::NetworkCards) ThrowSanityFailureA(QX_HERE, "Must specify a NIC.");
    if (type == WakeUpDeviceType::None) ThrowSanityFailureA(QX_HERE, "Must specify a device type.");

    const char16_t* className = nullptr;
    const char16_t* propertyName = nullptr;
    switch (type) {
    case WakeUpDeviceType::Mice:
    case WakeUpDeviceType::Keyboards:
    case WakeUpDeviceType::NIC2:
        className = u"MSPower_DeviceWakeEnable";
        propertyName = u"Enable";
        break;
    case WakeUpDeviceType::NIC1:
        className = u"MSPower_DeviceEnable";
        propertyName = u"Enable";
        break;
    case WakeUpDeviceType::NIC3:
        className = u"MSNdis_DeviceWakeOnMagicPacketOnly";
        propertyName = u"EnableWakeOnMagicPacketOnly";
        break;
    default: ThrowSanityFailure(QX_HERE, u"Unexpected device type of {0:%i}.", static_cast<std::int32_t>(type));
    }

    if (choice != WakeUpChoice::Enable && choice != WakeUpChoice::Disable) return;
    // A failure of the whole class leaves the devices already stored as they are.
    auto markUnfinished = [&list](WakeUpDeviceState state) {
        for (CWakeUpDevice& device : list) {
            if (device.State != WakeUpDeviceState::Configured && device.State != WakeUpDeviceState::Failed)
                device.State = state;
        }
    };
    try {
        SetProperty(className, propertyName, choice == WakeUpChoice::Enable, list);
    } catch (const CWMINotSupported&) {
        markUnfinished(WakeUpDeviceState::NotSupported);
    } catch (const CQuorlanException& e) {
        LogCaughtException(QX_HERE, &e);
        Log(qxlog::Error(), u"Failed to configure {0:%s}.", WakeUpDeviceTypePluralName(type));
        markUnfinished(WakeUpDeviceState::Failed);
    }
}

void CWakeUpSetter::ConfigureDevices(WakeUpDeviceType type, WakeUpChoice choice, CWakeUpDeviceList& list)
{
    CTraceScope trace(u"CWakeUpSetter::ConfigureDevices");
    try {
        GetDevices(type, list);
        if (list.empty()) {
            Log(qxlog::Warn(), u"No {0:%s} were found.", WakeUpDeviceTypePluralName(type));
            return;
        }
        DoSet(choice, list);
    } catch (const CQuorlanException& e) {
        LogCaughtException(QX_HERE, &e);
        Log(qxlog::Error(), u"Failed to configure {0:%s}.", WakeUpDeviceTypePluralName(type));
        list.SetAllStates(WakeUpDeviceState::Failed);
    }
}

void CWakeUpSetter::ConfigureNetworkAdapters(const CWakeUpSettings& settings, CWakeUpDeviceList& result)
{
    CTraceScope trace(u"CWakeUpSetter::ConfigureNetworkAdapters");
    // The adapters are listed once and each of the three settings works on a copy
    // of that one list, so the results of an adapter stay together even when an
    // adapter comes or goes, or the enumeration order changes, during the run.
    CWakeUpDeviceList adapters;
    bool listed = true;
    try {
        GetDevices(WakeUpDeviceType::NIC1, adapters);
    } catch (const CQuorlanException& e) {
        listed = false;
        LogCaughtException(QX_HERE, &e);
        Log(qxlog::Error(), u"Failed to configure {0:%s}.", WakeUpDeviceTypePluralName(WakeUpDeviceType::NetworkCards));
        adapters.SetAllStates(WakeUpDeviceState::Failed);
    }
    if (adapters.empty()) {
        Log(qxlog::Warn(), u"No {0:%s} were found.", WakeUpDeviceTypePluralName(WakeUpDeviceType::NetworkCards));
        return;
    }

    const struct {
        WakeUpDeviceType type;
        WakeUpChoice choice;
    } kinds[] = {
        {WakeUpDeviceType::NIC1, settings.SetNIC1},
        {WakeUpDeviceType::NIC2, settings.SetNIC2},
        {WakeUpDeviceType::NIC3, settings.SetNIC3},
    };
    CWakeUpDeviceList lists[3];
    for (std::size_t k = 0; k < 3; ++k) {
        lists[k] = adapters;
        for (CWakeUpDevice& device : lists[k]) device.DeviceType = kinds[k].type;
        if (!listed) continue;
        try {
            DoSet(kinds[k].choice, lists[k]);
        } catch (const CQuorlanException& e) {
            LogCaughtException(QX_HERE, &e);
            Log(qxlog::Error(), u"Failed to configure {0:%s}.", WakeUpDeviceTypePluralName(kinds[k].type));
            lists[k].SetAllStates(WakeUpDeviceState::Failed);
        }
    }
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        CWakeUpDevice card = lists[0][i];
        card.DeviceType = WakeUpDeviceType::NetworkCards;
        card.State = CombineNicStates(lists[0][i].State, lists[1][i].State, lists[2][i].State);
        result.Add(card);
    }
}

void CWakeUpSetter::DeleteUsbBiosValue()
{
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, kUsbServiceKey, KEY_WRITE) != ERROR_SUCCESS) return;
    const LONG rc = plat::RegDeleteValue(key, kUsbBiosValue);
    if (rc == ERROR_FILE_NOT_FOUND) return;
    if (rc != ERROR_SUCCESS) ThrowOSErrorA(QX_HERE, static_cast<std::uint32_t>(rc), "RegDeleteValue");
    Log(qxlog::Info(), u"Deleted the registry value {0:%s} of {1:%s}.", kUsbBiosValue, kUsbServiceKey);
}

void CWakeUpSetter::EnforceConfig(const CWakeUpSettings& settings, CWakeUpDeviceList& result)
{
    CTraceScope trace(u"CWakeUpSetter::EnforceConfig");
    result.Clear();

    CWakeUpDeviceList mice;
    ConfigureDevices(WakeUpDeviceType::Mice, settings.WakeByMouse, mice);
    result.Append(mice);

    CWakeUpDeviceList keyboards;
    ConfigureDevices(WakeUpDeviceType::Keyboards, settings.WakeByKeyboard, keyboards);
    result.Append(keyboards);

    if (settings.WakeByMouse == WakeUpChoice::Disable && settings.WakeByKeyboard == WakeUpChoice::Disable)
        DeleteUsbBiosValue();

    ConfigureNetworkAdapters(settings, result);
}

WakeUpDeviceState CombineNicStates(WakeUpDeviceState nic1, WakeUpDeviceState nic2, WakeUpDeviceState nic3) noexcept
{
    const WakeUpDeviceState states[] = {nic1, nic2, nic3};
    WakeUpDeviceState combined = WakeUpDeviceState::Unchanged;
    for (WakeUpDeviceState state : states) {
        if (state == WakeUpDeviceState::Unchanged) continue;
        if (combined == WakeUpDeviceState::Unchanged)
            combined = state;
        else if (state != combined)
            return WakeUpDeviceState::Failed;
    }
    return combined;
}
