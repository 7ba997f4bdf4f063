#include "kestrovaqx/communication/NicAdapters.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/communication/MacAddressList.h"
#include "kestrovaqx/communication/tests/MachineRig.h"
#include "pelluvin/messages/MsgWriter.h"
#include "platform/power/PowerStatus.h"

namespace {

using commtest::MachineRig;
using plat::testing::Ipv4;

// The 524-byte record, written here from its layout.
std::vector<std::uint8_t> RecordBytes(const std::vector<std::pair<std::size_t, std::string>>& texts,
                                      std::int32_t type, bool dhcp = false, bool wins = false)
{
    std::vector<std::uint8_t> bytes(524, 0);
    for (const auto& [offset, text] : texts) std::memcpy(bytes.data() + offset, text.data(), text.size());
    auto put32 = [&](std::size_t offset, std::int32_t v) {
        for (int i = 0; i < 4; ++i) bytes[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(412, type);
    put32(416, dhcp ? 1 : 0);
    put32(484, wins ? 1 : 0);
    return bytes;
}

std::vector<std::uint8_t> Written(const NetworkAdapterRecord& record)
{
    CMsgWriter writer(NetworkAdapterRecord::kSize);
    record.Write(writer);
    return {writer.Data().begin(), writer.Data().end()};
}

TEST(NicAdapters, DesktopOneRecordTwoMacNames)
{
    MachineRig rig("desktop", {Ipv4("eno1", {192, 168, 1, 20}, {255, 255, 255, 0})});
    testsupport::ScopedLogCapture capture;
    CNicAdapters nics;
    nics.GetNicAdapters();
    EXPECT_TRUE(capture->Contains("More than one adapter available; reallocating memory"));
    EXPECT_TRUE(capture->Contains("Got some adapters"));
    EXPECT_EQ(nics.MacNames(), (std::vector<std::u16string>{u"00-1a-2b-3c-4d-5e", u"00-1a-2b-3c-4d-5f"}));
    ASSERT_EQ(nics.GetAdapterCount(), 1u);
    EXPECT_EQ(Written(nics.Records()[0]),
              RecordBytes({{0, "eno1"}, {260, "igb"}, {392, "00-1a-2b-3c-4d-5e"}, {420, "192.168.1.20"},
                           {436, "255.255.255.0"}, {452, "192.168.1.1"}},
                          6));

    // Read anew: the lists are replaced, not added to.
    nics.GetNicAdapters();
    EXPECT_EQ(nics.MacNames().size(), 2u);
    EXPECT_EQ(nics.GetAdapterCount(), 1u);
}

TEST(NicAdapters, LaptopWirelessRecordAndVirtualMachineWithout)
{
    MachineRig rig("laptop", {Ipv4("wlp3s0", {10, 0, 0, 23}, {255, 255, 255, 0})});
    CNicAdapters nics;
    nics.GetNicAdapters();
    EXPECT_EQ(nics.MacNames(), (std::vector<std::u16string>{u"8c-16-45-3a-be-01", u"a4-34-d9-1f-2c-7e"}));
    ASSERT_EQ(nics.GetAdapterCount(), 1u);
    EXPECT_EQ(Written(nics.Records()[0]),
              RecordBytes({{0, "wlp3s0"}, {260, "iwlwifi"}, {392, "a4-34-d9-1f-2c-7e"}, {420, "10.0.0.23"},
                           {436, "255.255.255.0"}, {452, "10.0.0.1"}},
                          71));

    // The only adapter has 0.0.0.0: its MAC name, no record.
    rig.Use(commtest::Fixture("laptop"));
    nics.GetNicAdapters();
    EXPECT_EQ(nics.MacNames().size(), 2u);
    EXPECT_EQ(nics.GetAdapterCount(), 0u);

    rig.Use(commtest::Fixture("vm"));
    nics.GetNicAdapters();
    EXPECT_TRUE(nics.MacNames().empty());
    EXPECT_EQ(nics.GetAdapterCount(), 0u);
}

TEST(NicAdapters, DhcpServerAndWinsServersOnlyWhenSwitchedOn)
{
    IP_ADAPTER_INFO info;
    info.AdapterName = std::string(300, 'n'); // cut to its 260-byte array
    info.Address = {0xde, 0xad}; // fewer than six bytes: zeros follow
    info.IpAddress = "10.1.1.1";
    info.DhcpServer = "10.1.1.2";
    info.PrimaryWinsServer = "10.1.1.3";
    info.SecondaryWinsServer = "10.1.1.4";
    const auto off = FillNetworkAdapterRecord(info);
    EXPECT_EQ(off.MacAddress, u"de-ad-00-00-00-00");
    EXPECT_EQ(off.DhcpServer, u"");
    EXPECT_EQ(off.PrimaryWins, u"");
    EXPECT_EQ(off.SecondaryWins, u"");
    EXPECT_EQ(Written(off),
              RecordBytes({{0, std::string(259, 'n')}, {392, "de-ad-00-00-00-00"}, {420, "10.1.1.1"},
                           {436, "0.0.0.0"}, {452, "0.0.0.0"}},
                          6));

    info.DhcpEnabled = true;
    info.HaveWins = true;
    const auto on = FillNetworkAdapterRecord(info);
    EXPECT_TRUE(on.DhcpEnabled);
    EXPECT_EQ(on.DhcpServer, u"10.1.1.2");
    EXPECT_TRUE(on.HasWins);
    EXPECT_EQ(on.PrimaryWins, u"10.1.1.3");
    EXPECT_EQ(on.SecondaryWins, u"10.1.1.4");
}

class Batteries : public ::testing::Test {
protected:
    void TearDown() override
    {
        plat::SetPowerStatusOverride(std::nullopt);
        plat::SetPowerSupplyRootForTesting("");
    }
};

TEST_F(Batteries, StateFromTheBatteryFlag)
{
    const std::pair<BYTE, std::int32_t> cases[] = {
        {BATTERY_FLAG_UNKNOWN, 0}, {BATTERY_FLAG_NO_BATTERY, 2}, {BATTERY_FLAG_NO_BATTERY | BATTERY_FLAG_LOW, 2},
        {BATTERY_FLAG_HIGH, 1},    {BATTERY_FLAG_CHARGING, 1},   {0, 1},
    };
    for (const auto& [flag, expected] : cases) {
        SCOPED_TRACE(static_cast<int>(flag));
        plat::PowerStatusOverride forced;
        forced.status.BatteryFlag = flag;
        plat::SetPowerStatusOverride(forced);
        EXPECT_EQ(MachineHasBatteries(), expected);
    }

    testsupport::ScopedLogCapture capture;
    plat::PowerStatusOverride failing;
    failing.error = ERROR_NOT_SUPPORTED;
    plat::SetPowerStatusOverride(failing);
    EXPECT_EQ(MachineHasBatteries(), 0);
    EXPECT_TRUE(capture->Contains("Call to GetSystemPowerStatus failed"));
}

TEST_F(Batteries, LaptopFixtureHasOne)
{
    plat::SetPowerSupplyRootForTesting(commtest::Fixture("laptop") + "/sys/class/power_supply");
    EXPECT_EQ(MachineHasBatteries(), 1);
}

TEST(MacAddressList, EthernetAddressesWithTheirSeparators)
{
    MachineRig rig("vm");
    auto nic = [&](const std::string& name, const char* index, const char* type, const char* address) {
        rig.Scratch("sys/class/net/" + name + "/ifindex", index);
        rig.Scratch("sys/class/net/" + name + "/type", type);
        return address ? rig.Scratch("sys/class/net/" + name + "/address", address) : std::string();
    };
    nic("a0", "2", "1", "00:00:00:00:00:00\n");    // six zero bytes: skipped
    nic("a1", "3", "1", "44:45:53:54:00:01\n");    // 'D','E','S','T',0: skipped
    nic("a2", "4", "1", nullptr);                  // no address: skipped
    nic("a3", "5", "772", "02:00:00:00:00:01\n");  // not Ethernet
    nic("b1", "7", "1", "0a:0b:0c:0d:0e:0f\n");
    const std::string root = nic("b0", "6", "1", "00:1a:2b:3c:4d:5e\n");
    rig.Use(root);

    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(GetMacAddressList(buffer, sizeof buffer, 5, nullptr, nullptr), 2);
    EXPECT_STREQ(buffer, "00:1A:2B:3C:4D:5E,0A:0B:0C:0D:0E:0F");
    EXPECT_EQ(GetMacAddressList(buffer, sizeof buffer, 1, "-", ";"), 2); // counted beyond the maximum
    EXPECT_STREQ(buffer, "00-1A-2B-3C-4D-5E");
    EXPECT_EQ(GetMacAddressList(buffer, sizeof buffer, 2, "", " | "), 2);
    EXPECT_STREQ(buffer, "001A2B3C4D5E | 0A0B0C0D0E0F");
    EXPECT_EQ(GetMacAddressList(buffer, 10, 2, nullptr, nullptr), 2); // cut to the buffer
    EXPECT_STREQ(buffer, "00:1A:2B:");

    plat::FailMibWalkForTesting(1);
    std::strcpy(buffer, "untouched");
    EXPECT_EQ(GetMacAddressList(buffer, sizeof buffer, 1, nullptr, nullptr), 0);
    EXPECT_STREQ(buffer, "untouched");
}

} // namespace
