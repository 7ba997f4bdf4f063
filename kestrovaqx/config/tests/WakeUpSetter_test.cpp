#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/QuorlanException.h"
#include "common/RegistryHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/config/WakeUpSetter.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"
#include "platform/wmi/CimRepository.h"

namespace {

using Type = WakeUpDeviceType;
using State = WakeUpDeviceState;
using plat::wmi::CimRepository;

std::string U8(std::u16string_view s) { return plat::Utf16ToUtf8(s); }

// A docked office laptop: a touchpad that cannot wake the PC, a USB mouse, the
// built-in and a USB keyboard, the remote desktop's input devices, an Ethernet and
// a Wi-Fi adapter, two identical USB Ethernet adapters of the dock, and the
// software adapters every Windows PC lists.
const std::string kPointingDevices = R"cim(
instance Win32_PointingDevice
  DeviceID = "ACPI\SYN1E57\4&2B4C1A53&0"
  Description = "Synaptics SMBus TouchPad"
instance Win32_PointingDevice
  DeviceID = "HID\VID_046D&PID_C077\7&2A1F5C3B&0&0000"
  Description = "HID-compliant mouse"
instance Win32_PointingDevice
  DeviceID = "ROOT\*SMS_MOUSE\0000"
  Description = "Terminal Server Mouse Driver"
)cim";

std::string Fixture(bool withMice = true)
{
    return R"cim(
namespace root\CIMV2

class Win32_PointingDevice
  key DeviceID string
  property Description string
)cim" + (withMice ? kPointingDevices : std::string()) +
           R"cim(
class Win32_Keyboard
  key DeviceID string
  property Description string
instance Win32_Keyboard
  DeviceID = "ACPI\PNP0303\4&1D401FB5&0"
  Description = "Standard PS/2 Keyboard"
instance Win32_Keyboard
  DeviceID = "HID\VID_046D&PID_C31C&MI_00\7&1B0F3A9&0&0000"
  Description = "HID Keyboard Device"
instance Win32_Keyboard
  DeviceID = "ROOT\*SMS_KEYBOARD\0000"
  Description = "Terminal Server Keyboard Driver"

class Win32_NetworkAdapter
  key DeviceID string
  property Description string
  property PNPDeviceID string
  property AdapterType string
instance Win32_NetworkAdapter
  DeviceID = "1"
  Description = "Intel(R) Ethernet Connection (4) I219-LM"
  PNPDeviceID = "PCI\VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31\3&11583659&1&FE"
  AdapterType = "Ethernet 802.3"
instance Win32_NetworkAdapter
  DeviceID = "2"
  Description = "WAN Miniport (IP)"
  PNPDeviceID = "SWD\MSRRAS\MS_NDISWANIP"
  AdapterType = "Ethernet 802.3"
instance Win32_NetworkAdapter
  DeviceID = "3"
  Description = "RAS Async Adapter"
  AdapterType = "Wide Area Network (WAN)"
instance Win32_NetworkAdapter
  DeviceID = "4"
  Description = "Intel(R) Wireless-AC 9560"
  PNPDeviceID = "PCI\VEN_8086&DEV_A370&SUBSYS_00348086&REV_10\3&11583659&1&A3"
  AdapterType = "Ethernet 802.3"
instance Win32_NetworkAdapter
  DeviceID = "5"
  Description = "Bluetooth Device (Personal Area Network)"
  PNPDeviceID = "BTH\MS_BTHPAN\6&2A4C0B9&0&2"
  AdapterType = "Ethernet 802.3"
instance Win32_NetworkAdapter
  DeviceID = "6"
  Description = "Realtek USB GbE Family Controller"
  PNPDeviceID = "USB\VID_0BDA&PID_8153\000001000000"
  AdapterType = "Ethernet 802.3"
instance Win32_NetworkAdapter
  DeviceID = "7"
  Description = "Realtek USB GbE Family Controller #2"
  PNPDeviceID = "USB\VID_0BDA&PID_8153\000002000000"
  AdapterType = "Ethernet 802.3"

namespace root\WMI

class MSPower_DeviceEnable
  key InstanceName string
  property Active boolean
  property Enable boolean
instance MSPower_DeviceEnable
  InstanceName = "USB\ROOT_HUB30\4&2E8A7A4&0&0_0"
  Active = TRUE
  Enable = TRUE
instance MSPower_DeviceEnable
  InstanceName = "SWD\MSRRAS\MS_NDISWANIP_0"
  Active = TRUE
  Enable = TRUE
instance MSPower_DeviceEnable
  InstanceName = "USB\VID_0BDA&PID_8153\000002000000_0"
  Active = TRUE
  Enable = TRUE
instance MSPower_DeviceEnable
  InstanceName = "PCI\VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31\3&11583659&1&FE_0"
  Active = TRUE
  Enable = TRUE
instance MSPower_DeviceEnable
  InstanceName = "USB\VID_0BDA&PID_8153\000001000000_0"
  Active = TRUE
  Enable = TRUE
instance MSPower_DeviceEnable
  InstanceName = "PCI\VEN_8086&DEV_A370&SUBSYS_00348086&REV_10\3&11583659&1&A3_0"
  Active = TRUE
  Enable = TRUE

class MSPower_DeviceWakeEnable
  key InstanceName string
  property Active boolean
  property Enable boolean
instance MSPower_DeviceWakeEnable
  InstanceName = "usb\vid_0bda&pid_8153\000002000000_0"
  Active = TRUE
  Enable = FALSE
instance MSPower_DeviceWakeEnable
  InstanceName = "HID\VID_046D&PID_C077\7&2A1F5C3B&0&0000_0"
  Active = TRUE
  Enable = FALSE
instance MSPower_DeviceWakeEnable
  InstanceName = "PCI\VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31\3&11583659&1&FE_0"
  Active = TRUE
  Enable = TRUE
instance MSPower_DeviceWakeEnable
  InstanceName = "ACPI\PNP0303\4&1D401FB5&0_0"
  Active = TRUE
  Enable = TRUE
instance MSPower_DeviceWakeEnable
  InstanceName = "HID\VID_046D&PID_C31C&MI_00\7&1B0F3A9&0&0000_0"
  Active = TRUE
  Enable = TRUE
instance MSPower_DeviceWakeEnable
  InstanceName = "PCI\VEN_8086&DEV_A370&SUBSYS_00348086&REV_10\3&11583659&1&A3_0"
  Active = TRUE
  Enable = FALSE
instance MSPower_DeviceWakeEnable
  InstanceName = "USB\VID_0BDA&PID_8153\000001000000_0"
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
instance MSNdis_DeviceWakeOnMagicPacketOnly
  InstanceName = "USB\VID_0BDA&PID_8153\000002000000_0"
  Active = TRUE
  EnableWakeOnMagicPacketOnly = FALSE
instance MSNdis_DeviceWakeOnMagicPacketOnly
  InstanceName = "USB\VID_0BDA&PID_8153\000001000000_0"
  Active = TRUE
  EnableWakeOnMagicPacketOnly = FALSE
instance MSNdis_DeviceWakeOnMagicPacketOnly
  InstanceName = "PCI\VEN_8086&DEV_A370&SUBSYS_00348086&REV_10\3&11583659&1&A3_0"
  Active = TRUE
  EnableWakeOnMagicPacketOnly = FALSE
)cim";
}

// Short ids of the fixture's devices.
const std::string kTouchPad = "SYN1E57";
const std::string kMouse = "VID_046D&PID_C077";
const std::string kPs2 = "PNP0303";
const std::string kUsbKeyboard = "VID_046D&PID_C31C&MI_00";
const std::string kEthernet = "VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31";
const std::string kWifi = "VEN_8086&DEV_A370&SUBSYS_00348086&REV_10";
const std::string kDock = "VID_0BDA&PID_8153";

const std::u16string kWifiInstance = u"PCI\\VEN_8086&DEV_A370&SUBSYS_00348086&REV_10\\3&11583659&1&A3_0";

CWakeUpSettings Settings(WakeUpChoice keyboard, WakeUpChoice mouse, WakeUpChoice nic1, WakeUpChoice nic2,
                         WakeUpChoice nic3)
{
    CWakeUpSettings s;
    s.WakeByKeyboard = keyboard;
    s.WakeByMouse = mouse;
    s.SetNIC1 = nic1;
    s.SetNIC2 = nic2;
    s.SetNIC3 = nic3;
    return s;
}

constexpr WakeUpChoice kEnable = WakeUpChoice::Enable;
constexpr WakeUpChoice kDisable = WakeUpChoice::Disable;
constexpr WakeUpChoice kNoChange = WakeUpChoice::NoChange;

// "type state id" for each device: what the reports carry.
std::vector<std::string> Describe(const CWakeUpDeviceList& list)
{
    std::vector<std::string> out;
    for (const CWakeUpDevice& d : list)
        out.push_back(std::to_string(static_cast<int>(d.DeviceType)) + " " + std::to_string(static_cast<int>(d.State)) +
                      " " + U8(d.DeviceId));
    return out;
}

std::string Line(Type type, State state, const std::string& id)
{
    return std::to_string(static_cast<int>(type)) + " " + std::to_string(static_cast<int>(state)) + " " + id;
}

class WakeUpSetterTest : public ::testing::Test {
protected:
    void Use(const std::string& text)
    {
        std::string error;
        repository = CimRepository::Parse(text, root.Join("WMI/Repository.cim"), &error);
        ASSERT_TRUE(repository) << error;
        plat::wmi::SetRepositoryForTesting(repository);
    }
    void SetUp() override { Use(Fixture()); }
    void TearDown() override
    {
        plat::wmi::SetRepositoryForTesting(nullptr);
        plat::RegClearInjectedFailures();
    }

    CWakeUpDeviceList Run(const CWakeUpSettings& settings)
    {
        CWakeUpDeviceList list;
        CWakeUpSetter().EnforceConfig(settings, list);
        return list;
    }

    // "Class key=value" for each stored instance, in order.
    std::vector<std::string> StoredWrites() const
    {
        std::vector<std::string> out;
        for (const auto& w : repository->Writes()) {
            if (FAILED(w.result)) continue;
            VARIANT v = w.Value(w.className == u"MSNdis_DeviceWakeOnMagicPacketOnly" ? u"EnableWakeOnMagicPacketOnly"
                                                                                      : u"Enable");
            out.push_back(U8(w.className) + " " + U8(w.key) + "=" + (v.BoolVal() ? "TRUE" : "FALSE"));
        }
        return out;
    }

    // Messages of one logger at one level.
    std::vector<std::string> Logged(const std::string& logger, const std::string& level)
    {
        std::vector<std::string> out;
        for (const auto& line : capture->Lines()) {
            if (line.logger == logger && line.level == level) out.push_back(line.message);
        }
        return out;
    }

    testsupport::ScopedStateRoot root;
    testsupport::ScopedLogCapture capture;
    std::shared_ptr<CimRepository> repository;
};

} // namespace

TEST_F(WakeUpSetterTest, EveryRealDeviceIsSetAndReportedUnderItsShortId)
{
    const CWakeUpDeviceList list = Run(Settings(kEnable, kEnable, kEnable, kEnable, kEnable));
    EXPECT_EQ(Describe(list), (std::vector<std::string>{
                                  Line(Type::Mice, State::NoMatchingInstance, kTouchPad),
                                  Line(Type::Mice, State::Configured, kMouse),
                                  Line(Type::Keyboards, State::Configured, kPs2),
                                  Line(Type::Keyboards, State::Configured, kUsbKeyboard),
                                  Line(Type::NetworkCards, State::Configured, kEthernet),
                                  Line(Type::NetworkCards, State::Configured, kWifi),
                                  Line(Type::NetworkCards, State::Configured, kDock),
                                  Line(Type::NetworkCards, State::Configured, kDock),
                              }));
    EXPECT_EQ(U8(list[6].Description), "Realtek USB GbE Family Controller");
    EXPECT_EQ(U8(list[7].Description), "Realtek USB GbE Family Controller #2");
    EXPECT_EQ(U8(list[7].PnpDeviceId), "USB\\VID_0BDA&PID_8153\\000002000000");
    EXPECT_TRUE(list.HasFailures()) << "the touchpad cannot wake the PC";
    EXPECT_EQ(U8(list.GetFailureSummary()), "Failed to configure: mouse");

    // Each instance written once, the twins each through their own instance;
    // nothing for the software adapters (one has a power instance), the remote
    // desktop's devices or the USB hub.
    const std::vector<std::string> writes = StoredWrites();
    EXPECT_EQ(writes, (std::vector<std::string>{
                          "MSPower_DeviceWakeEnable HID\\VID_046D&PID_C077\\7&2A1F5C3B&0&0000_0=TRUE",
                          "MSPower_DeviceWakeEnable ACPI\\PNP0303\\4&1D401FB5&0_0=TRUE",
                          "MSPower_DeviceWakeEnable HID\\VID_046D&PID_C31C&MI_00\\7&1B0F3A9&0&0000_0=TRUE",
                          "MSPower_DeviceEnable USB\\VID_0BDA&PID_8153\\000002000000_0=TRUE",
                          "MSPower_DeviceEnable PCI\\VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31\\3&11583659&1&FE_0=TRUE",
                          "MSPower_DeviceEnable USB\\VID_0BDA&PID_8153\\000001000000_0=TRUE",
                          "MSPower_DeviceEnable PCI\\VEN_8086&DEV_A370&SUBSYS_00348086&REV_10\\3&11583659&1&A3_0=TRUE",
                          "MSPower_DeviceWakeEnable usb\\vid_0bda&pid_8153\\000002000000_0=TRUE",
                          "MSPower_DeviceWakeEnable PCI\\VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31\\3&11583659&1&FE_0=TRUE",
                          "MSPower_DeviceWakeEnable PCI\\VEN_8086&DEV_A370&SUBSYS_00348086&REV_10\\3&11583659&1&A3_0=TRUE",
                          "MSPower_DeviceWakeEnable USB\\VID_0BDA&PID_8153\\000001000000_0=TRUE",
                          "MSNdis_DeviceWakeOnMagicPacketOnly PCI\\VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31\\3&11583659&1&FE_0=TRUE",
                          "MSNdis_DeviceWakeOnMagicPacketOnly USB\\VID_0BDA&PID_8153\\000002000000_0=TRUE",
                          "MSNdis_DeviceWakeOnMagicPacketOnly USB\\VID_0BDA&PID_8153\\000001000000_0=TRUE",
                          "MSNdis_DeviceWakeOnMagicPacketOnly PCI\\VEN_8086&DEV_A370&SUBSYS_00348086&REV_10\\3&11583659&1&A3_0=TRUE",
                      }));

    // Disable writes false; the changes are in the repository file.
    repository->ClearWrites();
    const CWakeUpDeviceList off = Run(Settings(kDisable, kNoChange, kNoChange, kNoChange, kDisable));
    EXPECT_EQ(StoredWrites(), (std::vector<std::string>{
                                  "MSPower_DeviceWakeEnable ACPI\\PNP0303\\4&1D401FB5&0_0=FALSE",
                                  "MSPower_DeviceWakeEnable HID\\VID_046D&PID_C31C&MI_00\\7&1B0F3A9&0&0000_0=FALSE",
                                  "MSNdis_DeviceWakeOnMagicPacketOnly PCI\\VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31\\3&11583659&1&FE_0=FALSE",
                                  "MSNdis_DeviceWakeOnMagicPacketOnly USB\\VID_0BDA&PID_8153\\000002000000_0=FALSE",
                                  "MSNdis_DeviceWakeOnMagicPacketOnly USB\\VID_0BDA&PID_8153\\000001000000_0=FALSE",
                                  "MSNdis_DeviceWakeOnMagicPacketOnly PCI\\VEN_8086&DEV_A370&SUBSYS_00348086&REV_10\\3&11583659&1&A3_0=FALSE",
                              }));
    std::string error;
    auto reloaded = CimRepository::Load(root.Join("WMI/Repository.cim"), &error);
    ASSERT_TRUE(reloaded) << error;
    plat::wmi::CimClass cls;
    ASSERT_EQ(reloaded->GetClass(u"root\\WMI", u"MSPower_DeviceWakeEnable", &cls), S_OK);
    EXPECT_FALSE(cls.instances[3].values[static_cast<std::size_t>(cls.FindProperty(u"Enable"))].BoolVal());
    EXPECT_TRUE(cls.instances[1].values[static_cast<std::size_t>(cls.FindProperty(u"Enable"))].BoolVal());
}

TEST_F(WakeUpSetterTest, NothingAskedLeavesEveryDeviceUnchanged)
{
    const CWakeUpDeviceList list = Run(CWakeUpSettings());
    ASSERT_EQ(list.size(), 8u);
    for (const CWakeUpDevice& d : list) EXPECT_EQ(d.State, State::Unchanged) << U8(d.DeviceId);
    EXPECT_TRUE(repository->Writes().empty());
    EXPECT_FALSE(list.HasFailures());
    EXPECT_EQ(list.GetFailureSummary(), u"");

    capture->Clear();
    list.LogResults();
    const auto lines = Logged("ClientConfig.CWakeUpDeviceList", "INFO");
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "Did not change wake-up configuration for: Synaptics SMBus TouchPad (mouse).");
    EXPECT_EQ(lines[7], "Did not change wake-up configuration for: Realtek USB GbE Family Controller #2 (network card).");
}

TEST_F(WakeUpSetterTest, APCWithoutMice)
{
    Use(Fixture(false));
    const CWakeUpDeviceList list = Run(Settings(kEnable, kEnable, kNoChange, kNoChange, kNoChange));
    EXPECT_EQ(Logged("ClientConfig.CWakeUpSetter", "WARN"), (std::vector<std::string>{"No mice were found."}));
    EXPECT_FALSE(list.HasType(Type::Mice));
    EXPECT_TRUE(list.HasFailures());
    EXPECT_EQ(U8(list.GetFailureSummary()), "No mice found");

    capture->Clear();
    list.LogResults();
    EXPECT_EQ(Logged("ClientConfig.CWakeUpDeviceList", "ERROR"),
              (std::vector<std::string>{"No mice were found via WMI."}));
}

TEST_F(WakeUpSetterTest, AClassThatIsNotSupportedGivesState2)
{
    repository->SetClassNotSupported(u"MSPower_DeviceWakeEnable");
    const CWakeUpDeviceList list = Run(Settings(kEnable, kNoChange, kNoChange, kNoChange, kNoChange));
    EXPECT_EQ(Describe(list), (std::vector<std::string>{
                                  Line(Type::Mice, State::Unchanged, kTouchPad),
                                  Line(Type::Mice, State::Unchanged, kMouse),
                                  Line(Type::Keyboards, State::NotSupported, kPs2),
                                  Line(Type::Keyboards, State::NotSupported, kUsbKeyboard),
                                  Line(Type::NetworkCards, State::Unchanged, kEthernet),
                                  Line(Type::NetworkCards, State::Unchanged, kWifi),
                                  Line(Type::NetworkCards, State::Unchanged, kDock),
                                  Line(Type::NetworkCards, State::Unchanged, kDock),
                              }));
    EXPECT_EQ(U8(list.GetFailureSummary()), "Failed to configure: keyboard; keyboard");
    capture->Clear();
    list.LogResults();
    EXPECT_EQ(Logged("ClientConfig.CWakeUpDeviceList", "WARN"),
              (std::vector<std::string>{
                  "Device does not appear to support wake-up configuration: Standard PS/2 Keyboard (keyboard) (Error=2).",
                  "Device does not appear to support wake-up configuration: HID Keyboard Device (keyboard) (Error=2).",
              }));
}

TEST_F(WakeUpSetterTest, UsbBiosValueGoesWhenKeyboardAndMouseWakeAreBothDisabled)
{
    const std::u16string usbKey = u"SYSTEM\\CurrentControlSet\\Services\\usb";
    auto valueExists = [&] {
        plat::RegKey key;
        if (key.Open(HKEY_LOCAL_MACHINE, usbKey, KEY_READ) != ERROR_SUCCESS) return false;
        return plat::RegQueryValueEx(key, u"USBBIOSx", nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    };
    auto setValue = [&] {
        plat::RegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, usbKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
        SetRegistryDWORD(key, u"USBBIOSx", 0);
        SetRegistryDWORD(key, u"Start", 3);
    };

    // Without the key: passed over.
    EXPECT_NO_THROW(Run(Settings(kDisable, kDisable, kNoChange, kNoChange, kNoChange)));

    setValue();
    Run(Settings(kDisable, kEnable, kNoChange, kNoChange, kNoChange));
    EXPECT_TRUE(valueExists()) << "only one of the two is disabled";
    const CWakeUpDeviceList list = Run(Settings(kDisable, kDisable, kNoChange, kNoChange, kNoChange));
    EXPECT_FALSE(valueExists());
    EXPECT_EQ(list.size(), 8u);
    {
        plat::RegKey key;
        ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, usbKey, KEY_READ), ERROR_SUCCESS);
        EXPECT_EQ(GetRegistryDWORD(key, u"Start", 0), 3) << "the key's other values stay";
    }

    // Already missing: nothing reported.
    capture->Clear();
    EXPECT_NO_THROW(Run(Settings(kDisable, kDisable, kNoChange, kNoChange, kNoChange)));
    EXPECT_TRUE(Logged("KestrovaGlobal", "ERROR").empty());

    // Another deletion error ends the run.
    setValue();
    plat::RegInjectFailure(plat::RegOp::Delete, ERROR_ACCESS_DENIED, u"Services\\usb", -1);
    try {
        Run(Settings(kDisable, kDisable, kNoChange, kNoChange, kNoChange));
        ADD_FAILURE() << "nothing raised";
    } catch (const COSException& e) {
        EXPECT_EQ(e.GetCode(), ERROR_ACCESS_DENIED);
    }
    EXPECT_TRUE(capture->Contains("RegDeleteValue"));
    plat::RegClearInjectedFailures();
    EXPECT_TRUE(valueExists());
}

TEST(WakeUpNicResults, CombinedStateTable)
{
    constexpr State U = State::Unchanged, C = State::Configured, F = State::Failed, N = State::NotSupported,
                    M = State::NoMatchingInstance;
    struct Case {
        State nic1, nic2, nic3, combined;
    } cases[] = {
        {U, U, U, U}, {C, U, U, C}, {U, C, U, C}, {U, U, N, N}, {C, C, C, C}, {C, U, F, F},
        {C, N, U, F}, {N, N, N, N}, {U, M, M, M}, {M, U, N, F}, {C, C, M, F}, {F, U, U, F},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CombineNicStates(c.nic1, c.nic2, c.nic3), c.combined)
            << static_cast<int>(c.nic1) << static_cast<int>(c.nic2) << static_cast<int>(c.nic3);
    }
}

TEST_F(WakeUpSetterTest, EachAdapterCombinesItsOwnThreeResults)
{
    // SetNIC1 only: one result per adapter, configured.
    CWakeUpDeviceList list = Run(Settings(kNoChange, kNoChange, kEnable, kNoChange, kNoChange));
    std::vector<std::string> cards;
    for (const std::string& line : Describe(list)) {
        if (line.rfind("3 ", 0) == 0) cards.push_back(line);
    }
    EXPECT_EQ(cards, (std::vector<std::string>{Line(Type::NetworkCards, State::Configured, kEthernet),
                                               Line(Type::NetworkCards, State::Configured, kWifi),
                                               Line(Type::NetworkCards, State::Configured, kDock),
                                               Line(Type::NetworkCards, State::Configured, kDock)}));

    // SetNIC1 stored everywhere, SetNIC3 fails on the Wi-Fi adapter only: that
    // adapter alone is failed, and the log names it.
    repository->FailStore(u"MSNdis_DeviceWakeOnMagicPacketOnly", kWifiInstance, WBEM_E_ACCESS_DENIED);
    capture->Clear();
    list = Run(Settings(kNoChange, kNoChange, kEnable, kNoChange, kEnable));
    EXPECT_EQ(list[4].State, State::Configured);
    EXPECT_EQ(list[5].State, State::Failed);
    EXPECT_EQ(U8(list[5].DeviceId), kWifi);
    EXPECT_EQ(list[6].State, State::Configured);
    EXPECT_EQ(list[7].State, State::Configured);
    EXPECT_EQ(Logged("ClientConfig.CWakeUpSetter", "ERROR"),
              (std::vector<std::string>{"Failed to configure Intel(R) Wireless-AC 9560 (NIC3)."}));
    EXPECT_EQ(U8(list.GetFailureSummary()), "Failed to configure: network card");

    // SetNIC1 configured while the magic-packet class is not supported: failed.
    repository->ClearFailures();
    repository->SetClassNotSupported(u"MSNdis_DeviceWakeOnMagicPacketOnly");
    list = Run(Settings(kNoChange, kNoChange, kEnable, kNoChange, kEnable));
    for (std::size_t i = 4; i < list.size(); ++i) EXPECT_EQ(list[i].State, State::Failed) << i;
    // The magic-packet setting alone: not supported.
    list = Run(Settings(kNoChange, kNoChange, kNoChange, kNoChange, kEnable));
    for (std::size_t i = 4; i < list.size(); ++i) EXPECT_EQ(list[i].State, State::NotSupported) << i;
}

TEST_F(WakeUpSetterTest, IdenticalAdaptersAreEachSetThroughTheirOwnInstance)
{
    // The second twin's store fails: the first is still configured, and the
    // failure is the second's, though both report the same short id.
    repository->FailStore(u"MSPower_DeviceWakeEnable", u"USB\\VID_0BDA&PID_8153\\000002000000_0", WBEM_E_ACCESS_DENIED);
    const CWakeUpDeviceList list = Run(Settings(kNoChange, kNoChange, kNoChange, kEnable, kNoChange));
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list[6].State, State::Configured);
    EXPECT_EQ(list[7].State, State::Failed);
    EXPECT_EQ(U8(list[7].Description), "Realtek USB GbE Family Controller #2");
    EXPECT_EQ(U8(list.GetFailureSummary()), "Failed to configure: network card");

    // A twin missing from one class is that twin's "no matching instance".
    std::string text = Fixture();
    const std::string twin = "instance MSNdis_DeviceWakeOnMagicPacketOnly\n"
                             "  InstanceName = \"USB\\VID_0BDA&PID_8153\\000001000000_0\"\n"
                             "  Active = TRUE\n"
                             "  EnableWakeOnMagicPacketOnly = FALSE\n";
    const auto at = text.find(twin);
    ASSERT_NE(at, std::string::npos);
    text.erase(at, twin.size());
    Use(text);
    const CWakeUpDeviceList partial = Run(Settings(kNoChange, kNoChange, kNoChange, kNoChange, kEnable));
    EXPECT_EQ(partial[6].State, State::NoMatchingInstance);
    EXPECT_EQ(partial[7].State, State::Configured);
}

TEST_F(WakeUpSetterTest, AStoreFailureIsTheFailingDevicesAlone)
{
    repository->FailStore(u"MSPower_DeviceWakeEnable", u"ACPI\\PNP0303\\4&1D401FB5&0_0", WBEM_E_ACCESS_DENIED);
    const CWakeUpDeviceList list = Run(Settings(kEnable, kNoChange, kNoChange, kNoChange, kNoChange));
    EXPECT_EQ(list[2].State, State::Failed);
    EXPECT_EQ(list[3].State, State::Configured);
    EXPECT_EQ(U8(list.GetFailureSummary()), "Failed to configure: keyboard");
}

TEST_F(WakeUpSetterTest, WmiFailuresBecomeStatesAndLogLines)
{
    // A query that fails for one class: that type is missing, the rest is set.
    repository->InjectFailure(plat::wmi::WmiCall::ExecQuery, WBEM_E_ACCESS_DENIED, u"Win32_Keyboard");
    CWakeUpDeviceList list = Run(Settings(kEnable, kEnable, kEnable, kEnable, kEnable));
    EXPECT_FALSE(list.HasType(Type::Keyboards));
    EXPECT_EQ(list.size(), 6u);
    EXPECT_EQ(Logged("ClientConfig.CWakeUpSetter", "ERROR"), (std::vector<std::string>{"Failed to configure keyboards."}));
    EXPECT_EQ(U8(list.GetFailureSummary()), "Failed to configure: mouse; No keyboards found");

    // A power class whose enumeration breaks: the devices of that run failed.
    repository->ClearFailures();
    repository->InjectFailure(plat::wmi::WmiCall::Next, WBEM_E_FAILED, u"MSPower_DeviceEnable");
    capture->Clear();
    list = Run(Settings(kNoChange, kNoChange, kEnable, kNoChange, kNoChange));
    for (std::size_t i = 4; i < list.size(); ++i) EXPECT_EQ(list[i].State, State::Failed) << i;
    EXPECT_EQ(Logged("ClientConfig.CWakeUpSetter", "ERROR"), (std::vector<std::string>{"Failed to configure NIC1."}));

    // No WMI at all: every type missing, nothing escapes.
    repository->ClearFailures();
    repository->InjectFailure(plat::wmi::WmiCall::ConnectServer, WBEM_E_ACCESS_DENIED);
    capture->Clear();
    list = Run(Settings(kEnable, kEnable, kEnable, kEnable, kEnable));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(Logged("ClientConfig.CWakeUpSetter", "ERROR"),
              (std::vector<std::string>{"Failed to configure mice.", "Failed to configure keyboards.",
                                        "Failed to configure network cards."}));
    EXPECT_EQ(U8(list.GetFailureSummary()), "No keyboards found; No mice found; No network cards found");
}

TEST_F(WakeUpSetterTest, TheBuiltInPCTakesEverySetting)
{
    plat::wmi::SetRepositoryForTesting(nullptr);
    const CWakeUpDeviceList list = Run(Settings(kEnable, kEnable, kEnable, kEnable, kEnable));
    EXPECT_EQ(Describe(list), (std::vector<std::string>{
                                  Line(Type::Mice, State::Configured, kMouse),
                                  Line(Type::Keyboards, State::Configured, kPs2),
                                  Line(Type::NetworkCards, State::Configured, "VEN_8086&DEV_15B7&SUBSYS_07A81028&REV_31"),
                              }));
    EXPECT_FALSE(list.HasFailures());
}
