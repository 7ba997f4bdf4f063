// The repository a fresh state root starts with: one desktop PC with a USB mouse, a
// PS/2 keyboard, an Intel Ethernet adapter and two software adapters, and the power
// classes of the root\WMI namespace for those devices.
namespace plat::wmi {

extern const char* const kDefaultRepositoryText;
const char* const kDefaultRepositoryText = R"cim(# The CIM repository of the WMI stand-in (format: platform/wmi/CimRepository.h).

namespace root\CIMV2

class Win32_PointingDevice
  key DeviceID string
  property Description string
  property Name string
  property Manufacturer string
  property PNPDeviceID string
  property NumberOfButtons uint8
instance Win32_PointingDevice
  DeviceID = "HID\VID_046D&PID_C077\7&2A1F5C3B&0&0000"
  Description = "HID-compliant mouse"
  Name = "HID-compliant mouse"
  Manufacturer = "Microsoft"
  PNPDeviceID = "HID\VID_046D&PID_C077\7&2A1F5C3B&0&0000"
  NumberOfButtons = 3

class Win32_Keyboard
  key DeviceID string
  property Description string
  property Name string
  property PNPDeviceID string
  property NumberOfFunctionKeys uint16
instance Win32_Keyboard
  DeviceID = "ACPI\PNP0303\4&1D401FB5&0"
  Description = "Standard PS/2 Keyboard"
  Name = "Enhanced (101- or 102-key)"
  PNPDeviceID = "ACPI\PNP0303\4&1D401FB5&0"
  NumberOfFunctionKeys = 12

class Win32_NetworkAdapter
  key DeviceID string
  property Index uint32
  property Name string
  property Description string
  property PNPDeviceID string
  property AdapterType string
  property AdapterTypeId uint16
  property MACAddress string
  property NetConnectionID string
  property NetEnabled boolean
  property PhysicalAdapter boolean
  property Speed uint64
  property TimeOfLastReset datetime
instance Win32_NetworkAdapter
  DeviceID = "1"
  Index = 1
  Name = "Intel(R) Ethernet Connection (2) I219-LM"
  Description = "Intel(R) Ethernet Connection (2) I219-LM"
  PNPDeviceID = "PCI\VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31\3&11583659&1&FE"
  AdapterType = "Ethernet 802.3"
  AdapterTypeId = 0
  MACAddress = "98:90:96:A1:3C:5E"
  NetConnectionID = "Ethernet"
  NetEnabled = TRUE
  PhysicalAdapter = TRUE
  Speed = 1000000000
  TimeOfLastReset = "20260105081533.500000+060"
instance Win32_NetworkAdapter
  DeviceID = "2"
  Index = 2
  Name = "WAN Miniport (IP)"
  Description = "WAN Miniport (IP)"
  PNPDeviceID = "SWD\MSRRAS\MS_NDISWANIP"
  AdapterType = "Ethernet 802.3"
  AdapterTypeId = 0
  MACAddress = "D2:3A:20:52:41:53"
  PhysicalAdapter = FALSE
instance Win32_NetworkAdapter
  DeviceID = "3"
  Index = 3
  Name = "RAS Async Adapter"
  Description = "RAS Async Adapter"
  AdapterType = "Wide Area Network (WAN)"
  AdapterTypeId = 3
  MACAddress = "20:41:53:59:4E:FF"
  PhysicalAdapter = FALSE

namespace root\WMI

class MSPower_DeviceEnable
  key InstanceName string
  property Active boolean
  property Enable boolean
instance MSPower_DeviceEnable
  InstanceName = "PCI\VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31\3&11583659&1&FE_0"
  Active = TRUE
  Enable = TRUE
instance MSPower_DeviceEnable
  InstanceName = "USB\ROOT_HUB30\4&2E8A7A4&0&0_0"
  Active = TRUE
  Enable = TRUE

class MSPower_DeviceWakeEnable
  key InstanceName string
  property Active boolean
  property Enable boolean
instance MSPower_DeviceWakeEnable
  InstanceName = "PCI\VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31\3&11583659&1&FE_0"
  Active = TRUE
  Enable = TRUE
instance MSPower_DeviceWakeEnable
  InstanceName = "HID\VID_046D&PID_C077\7&2A1F5C3B&0&0000_0"
  Active = TRUE
  Enable = FALSE
instance MSPower_DeviceWakeEnable
  InstanceName = "ACPI\PNP0303\4&1D401FB5&0_0"
  Active = TRUE
  Enable = TRUE

class MSNdis_DeviceWakeOnMagicPacketOnly
  key InstanceName string
  property Active boolean
  property EnableWakeOnMagicPacketOnly boolean
instance MSNdis_DeviceWakeOnMagicPacketOnly
  InstanceName = "PCI\VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31\3&11583659&1&FE_0"
  Active = TRUE
  EnableWakeOnMagicPacketOnly = FALSE
)cim";

} // namespace plat::wmi
