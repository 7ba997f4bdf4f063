#pragma once
// What the inventory tests share: a WMI repository with the classes an answer
// shows (arrays, NULL values, a network adapter and its configuration, a
// keyboard, a root\wmi class whose objects lack "Enable") and the adapter's
// class key in the registry with its driver parameters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testsupport/StateRoot.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"
#include "platform/wmi/CimRepository.h"

namespace commtest {

inline const char* const kInventoryRepository = R"cim(namespace root\CIMV2

class Win32_Keyboard
  key DeviceID string
  property Description string
  property PNPDeviceID string
  property NumberOfFunctionKeys uint16
instance Win32_Keyboard
  DeviceID = "ACPI\PNP0303\4&1D401FB5&0"
  Description = "Keyboard <PS/2>"
  PNPDeviceID = "ACPI\PNP0303\4&1D401FB5&0"
  NumberOfFunctionKeys = 12

class Win32_PointingDevice
  key DeviceID string
  property PNPDeviceID string
instance Win32_PointingDevice
  DeviceID = "HID\VID_046D&PID_C077\7&2A1F5C3B&0&0000"
  PNPDeviceID = "HID\VID_046D&PID_C077\7&2A1F5C3B&0&0000"

class Win32_NetworkAdapter
  key DeviceID string
  property Index uint32
  property Name string
  property PNPDeviceID string
instance Win32_NetworkAdapter
  DeviceID = "1"
  Index = 1
  Name = "Intel(R) Ethernet <I219-LM>"
  PNPDeviceID = "PCI\VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31\3&11583659&1&FE"

class Win32_NetworkAdapterConfiguration
  key Index uint32
  property Description string
  property IPAddress string[]
  property DefaultIPGateway string[]
instance Win32_NetworkAdapterConfiguration
  Index = 1
  Description = "Intel(R) Ethernet"
  IPAddress = {"192.168.1.20", "fe80::1"}

class Kestrova_TestArrays
  key Id string
  property Codes sint32[]
  property Ports uint16[]
  property Names string[]
  property Empty string[]
  property Levels uint8[]
  property NullNames string[]
  property Note string
  property Count uint32
instance Kestrova_TestArrays
  Id = "<first>"
  Codes = {-5, 7}
  Ports = {80, 65535}
  Names = {"a<b", "c&d"}
  Empty = {}
  Levels = {1, 2}
  Count = 3

namespace root\WMI

class MSPower_DeviceEnable
  key InstanceName string
  property Active boolean
instance MSPower_DeviceEnable
  InstanceName = "PCI\VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31\3&11583659&1&FE_0"
  Active = TRUE

class MSPower_DeviceWakeEnable
  key InstanceName string
  property Active boolean
  property Enable boolean
instance MSPower_DeviceWakeEnable
  InstanceName = "PCI\VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31\3&11583659&1&FE_0"
  Active = TRUE
  Enable = TRUE
instance MSPower_DeviceWakeEnable
  InstanceName = "ACPI\PNP0303\4&1D401FB5&0_0"
  Active = TRUE
  Enable = FALSE

class MSNdis_DeviceWakeOnMagicPacketOnly
  key InstanceName string
  property Active boolean
  property EnableWakeOnMagicPacketOnly boolean
instance MSNdis_DeviceWakeOnMagicPacketOnly
  InstanceName = "PCI\VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31\3&11583659&1&FE_0"
  Active = TRUE
  EnableWakeOnMagicPacketOnly = FALSE
)cim";

inline constexpr char16_t kAdapterClassKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002bE10318}\\0001";

inline void SetRegistryBytes(HKEY key, std::u16string_view name, DWORD type, const std::vector<BYTE>& data)
{
    ASSERT_EQ(plat::RegSetValueEx(key, name, type, data.data(), static_cast<DWORD>(data.size())), 0);
}

inline void SetRegistryText(HKEY key, std::u16string_view name, std::u16string_view text)
{
    std::vector<BYTE> data;
    for (char16_t c : text) {
        data.push_back(static_cast<BYTE>(c & 0xFF));
        data.push_back(static_cast<BYTE>(c >> 8));
    }
    data.insert(data.end(), {0, 0});
    SetRegistryBytes(key, name, REG_SZ, data);
}

inline plat::RegKey CreateKey(std::u16string_view path)
{
    plat::RegKey key;
    EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS), 0);
    return key;
}

// The adapter with index 1: its current speed setting, and two driver
// parameters, one of them a choice with its "enum" key.
inline void WriteAdapterClassKeys()
{
    const std::u16string adapter = kAdapterClassKey;
    SetRegistryText(CreateKey(adapter), u"*SpeedDuplex", u"0");
    plat::RegKey speed = CreateKey(adapter + u"\\Ndi\\Params\\*SpeedDuplex");
    SetRegistryText(speed, u"ParamDesc", u"Speed & Duplex");
    SetRegistryText(speed, u"default", u"0");
    SetRegistryText(speed, u"type", u"enum");
    SetRegistryText(speed, u"Bad Name", u"left out");
    plat::RegKey choices = CreateKey(adapter + u"\\Ndi\\Params\\*SpeedDuplex\\enum");
    SetRegistryText(choices, u"0", u"Auto Negotiation");
    SetRegistryText(choices, u"1", u"10 Mbps <Half>");
    plat::RegKey address = CreateKey(adapter + u"\\Ndi\\Params\\NetworkAddress");
    SetRegistryText(address, u"ParamDesc", u"Locally Administered Address");
    SetRegistryText(address, u"type", u"edit");
}

// A fresh state root whose WMI is the inventory repository and whose registry
// has the adapter's class key.
class InventoryRig {
public:
    InventoryRig()
    {
        std::string error;
        repository = plat::wmi::CimRepository::Parse(kInventoryRepository, {}, &error);
        EXPECT_TRUE(repository) << error;
        plat::wmi::SetRepositoryForTesting(repository);
        WriteAdapterClassKeys();
    }
    ~InventoryRig() { plat::wmi::SetRepositoryForTesting(nullptr); }
    InventoryRig(const InventoryRig&) = delete;
    InventoryRig& operator=(const InventoryRig&) = delete;

    testsupport::ScopedStateRoot root;
    std::shared_ptr<plat::wmi::CimRepository> repository;
};

} // namespace commtest
