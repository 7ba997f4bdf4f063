#include "platform/machine/Machine.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/base/WinError.h"
#include "platform/machine/testsupport/FakeMachine.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

using plat::testing::Ipv4;
using plat::testing::ScopedMachine;

std::string Fixture(const char* name) { return std::string(MACHINE_FIXTURES_DIR) + "/" + name; }

std::u16string QueryText(HKEY key, std::u16string_view name, DWORD* type = nullptr)
{
    DWORD t = 0;
    std::vector<BYTE> data;
    if (plat::RegQueryValueBytes(key, name, &t, &data) != ERROR_SUCCESS) return u"<absent>";
    if (type) *type = t;
    std::u16string text;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    return text;
}

TEST(Machine, DesktopAdaptersInIndexOrderAfterTheBufferIsGrown)
{
    ScopedMachine machine(Fixture("desktop"), {Ipv4("lo", {127, 0, 0, 1}, {255, 0, 0, 0}),
                                                Ipv4("eno1", {192, 168, 1, 20}, {255, 255, 255, 0}),
                                                Ipv4("eno1", {192, 168, 1, 21}, {255, 255, 255, 0})});
    std::vector<IP_ADAPTER_INFO> adapters;
    ULONG size = kAdapterInfoSize;
    EXPECT_EQ(plat::GetAdaptersInfo(&adapters, &size), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 2 * kAdapterInfoSize);
    EXPECT_TRUE(adapters.empty());
    ASSERT_EQ(plat::GetAdaptersInfo(&adapters, &size), ERROR_SUCCESS);
    ASSERT_EQ(adapters.size(), 2u);

    const IP_ADAPTER_INFO& eno1 = adapters[0];
    EXPECT_EQ(eno1.AdapterName, "eno1");
    EXPECT_EQ(eno1.Description, "igb");
    EXPECT_EQ(eno1.Address, (std::vector<BYTE>{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
    EXPECT_EQ(eno1.Type, MIB_IF_TYPE_ETHERNET);
    EXPECT_EQ(eno1.IpAddress, "192.168.1.20");
    EXPECT_EQ(eno1.IpMask, "255.255.255.0");
    EXPECT_EQ(eno1.Gateway, "192.168.1.1"); // the first default route, not the later one
    EXPECT_FALSE(eno1.DhcpEnabled);
    EXPECT_FALSE(eno1.HaveWins);

    const IP_ADAPTER_INFO& enp5s0 = adapters[1];
    EXPECT_EQ(enp5s0.AdapterName, "enp5s0");
    EXPECT_EQ(enp5s0.IpAddress, "0.0.0.0");
    EXPECT_EQ(enp5s0.IpMask, "0.0.0.0");
    EXPECT_EQ(enp5s0.Gateway, "0.0.0.0");
}

TEST(Machine, LaptopWirelessIsType71AndMissingSourcesLeaveTheirValuesOnly)
{
    ScopedMachine machine(Fixture("laptop"), {Ipv4("wlp3s0", {10, 0, 0, 23}, {255, 255, 255, 0})});
    std::vector<IP_ADAPTER_INFO> adapters;
    ULONG size = 8 * kAdapterInfoSize;
    ASSERT_EQ(plat::GetAdaptersInfo(&adapters, &size), ERROR_SUCCESS);
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0].Type, MIB_IF_TYPE_ETHERNET);
    EXPECT_EQ(adapters[1].AdapterName, "wlp3s0");
    EXPECT_EQ(adapters[1].Type, IF_TYPE_IEEE80211);
    EXPECT_EQ(adapters[1].Gateway, "10.0.0.1");

    // The addresses cannot be listed: the adapters stay, without addresses.
    plat::SetMachineSourcesForTesting(
        {Fixture("laptop"), std::make_shared<plat::testing::FakeInterfaceAddresses>(
                                std::vector<plat::InterfaceAddress>{}, ERROR_NOT_ENOUGH_MEMORY)});
    ASSERT_EQ(plat::GetAdaptersInfo(&adapters, &size), ERROR_SUCCESS);
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[1].IpAddress, "0.0.0.0");
}

TEST(Machine, VirtualMachineWithoutEthernetOrMemory)
{
    ScopedMachine machine(Fixture("vm"));
    std::vector<IP_ADAPTER_INFO> adapters;
    ULONG size = kAdapterInfoSize;
    EXPECT_EQ(plat::GetAdaptersInfo(&adapters, &size), ERROR_NO_DATA);
    std::vector<MibInterface> mib{MibInterface{}};
    ASSERT_TRUE(plat::WalkMibInterfaces(&mib));
    EXPECT_TRUE(mib.empty());
    MEMORYSTATUSEX memory;
    EXPECT_FALSE(plat::GlobalMemoryStatusEx(&memory));
    EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_DATA);

    ScopedMachine nowhere(Fixture("no-such-machine"));
    EXPECT_FALSE(plat::GlobalMemoryStatusEx(&memory));
    EXPECT_EQ(plat::GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(plat::GetAdaptersInfo(&adapters, &size), ERROR_NO_DATA);
}

TEST(Machine, MibWalkListsEthernetByIndexAndCanFail)
{
    ScopedMachine machine(Fixture("laptop"));
    std::vector<MibInterface> mib;
    ASSERT_TRUE(plat::WalkMibInterfaces(&mib));
    ASSERT_EQ(mib.size(), 2u);
    EXPECT_EQ(mib[0].Index, 2u);
    EXPECT_EQ(mib[0].Type, MIB_IF_TYPE_ETHERNET);
    EXPECT_EQ(mib[0].PhysAddress, (std::vector<BYTE>{0x8c, 0x16, 0x45, 0x3a, 0xbe, 0x01}));
    EXPECT_EQ(mib[1].Type, MIB_IF_TYPE_ETHERNET); // wireless too, as the agent reports it

    plat::FailMibWalkForTesting(1);
    EXPECT_FALSE(plat::WalkMibInterfaces(&mib));
    EXPECT_TRUE(plat::WalkMibInterfaces(&mib));
}

TEST(Machine, ComputerNameAndMemory)
{
    ScopedMachine machine(Fixture("vm"));
    char16_t name[64];
    DWORD size = 40;
    EXPECT_FALSE(plat::GetComputerName(name, &size));
    EXPECT_EQ(plat::GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 41u);
    ASSERT_TRUE(plat::GetComputerName(name, &size));
    EXPECT_EQ(std::u16string(name, size), u"vm-0123456789-abcdefghij-0123456789-abcd");

    ScopedMachine desktop(Fixture("desktop"));
    MEMORYSTATUSEX memory;
    ASSERT_TRUE(plat::GlobalMemoryStatusEx(&memory));
    EXPECT_EQ(memory.ullTotalPhys, 32856444ull * 1024);
}

TEST(Machine, ResourceCommentOfTheMachineItself)
{
    plat::testing::TempStateRoot root;
    ScopedMachine machine(Fixture("desktop"));
    std::u16string comment = u"stale";
    ASSERT_EQ(plat::WNetGetResourceComment(u"\\\\workstation-0042", &comment), ERROR_SUCCESS);
    EXPECT_EQ(comment, u"");
    EXPECT_EQ(plat::WNetGetResourceComment(u"\\\\other", &comment), ERROR_BAD_NETPATH);

    plat::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\KestrovaPlatform\\Machine", KEY_ALL_ACCESS), 0);
    const char16_t text[] = u"Reception desk";
    ASSERT_EQ(plat::RegSetValueEx(key, u"Comment", REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), 0);
    ASSERT_EQ(plat::WNetGetResourceComment(u"\\\\WORKSTATION-0042", &comment), ERROR_SUCCESS);
    EXPECT_EQ(comment, u"Reception desk");
}

TEST(Machine, HardwareKeysSeededOnceAndAChangeStays)
{
    plat::testing::TempStateRoot root;
    ScopedMachine machine(Fixture("laptop"));
    ASSERT_EQ(plat::SeedHardwareDescription(), ERROR_SUCCESS);

    plat::RegKey system, cpu;
    ASSERT_EQ(system.Open(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System", KEY_ALL_ACCESS), 0);
    ASSERT_EQ(cpu.Open(system, u"CentralProcessor\\0", KEY_ALL_ACCESS), 0);
    DWORD type = 0;
    EXPECT_EQ(QueryText(system, u"SystemBiosVersion", &type), std::u16string(u"1.10.0\0\0", 8));
    EXPECT_EQ(type, REG_MULTI_SZ);
    EXPECT_EQ(QueryText(system, u"SystemBiosDate"), std::u16string(u"03/14/2019\0", 11));
    EXPECT_EQ(QueryText(cpu, u"Identifier"), std::u16string(u"Intel64 Family 6 Model 158 Stepping 10\0", 39));
    EXPECT_EQ(QueryText(cpu, u"VendorIdentifier"), std::u16string(u"GenuineIntel\0", 13));
    DWORD mhz = 0, size = 4;
    ASSERT_EQ(plat::RegQueryValueEx(cpu, u"~MHz", &type, reinterpret_cast<BYTE*>(&mhz), &size), 0);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(mhz, 2200u);

    // An administrator's change, and another machine's sources: the hive keeps its own.
    const char16_t vendor[] = u"Changed";
    ASSERT_EQ(plat::RegSetValueEx(cpu, u"VendorIdentifier", REG_SZ, reinterpret_cast<const BYTE*>(vendor), sizeof vendor), 0);
    ASSERT_EQ(plat::RegDeleteValue(system, u"SystemBiosDate"), 0);
    ScopedMachine other(Fixture("desktop"));
    ASSERT_EQ(plat::SeedHardwareDescription(), ERROR_SUCCESS);
    EXPECT_EQ(QueryText(cpu, u"VendorIdentifier"), std::u16string(u"Changed\0", 8));
    EXPECT_EQ(QueryText(system, u"SystemBiosDate"), u"<absent>");
}

TEST(Machine, HardwareKeysWithoutDmi)
{
    plat::testing::TempStateRoot root;
    ScopedMachine machine(Fixture("vm"));
    ASSERT_EQ(plat::SeedHardwareDescription(), ERROR_SUCCESS);
    plat::RegKey system, cpu;
    ASSERT_EQ(system.Open(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System", KEY_READ), 0);
    EXPECT_EQ(QueryText(system, u"SystemBiosVersion"), u"<absent>");
    EXPECT_EQ(QueryText(system, u"SystemBiosDate"), u"<absent>");
    ASSERT_EQ(cpu.Open(system, u"CentralProcessor\\0", KEY_READ), 0);
    EXPECT_EQ(QueryText(cpu, u"~MHz"), u"<absent>");
    EXPECT_EQ(QueryText(cpu, u"Identifier"), std::u16string(u"Intel64 Family 6 Model 85 Stepping 7\0", 37));
}

} // namespace

namespace {

// The machine this runs on: whatever it has, every answer comes without a failure
// of the reading itself (procfs reports its files as empty until read).
TEST(Machine, TheRealMachineAnswers)
{
    plat::SetMachineSourcesForTesting({});
    char16_t name[256];
    DWORD size = 256;
    ASSERT_TRUE(plat::GetComputerName(name, &size));
    EXPECT_GT(size, 0u);
    MEMORYSTATUSEX memory;
    ASSERT_TRUE(plat::GlobalMemoryStatusEx(&memory));
    EXPECT_GT(memory.ullTotalPhys, 0u);
    std::vector<IP_ADAPTER_INFO> adapters;
    ULONG bytes = 0;
    DWORD result = plat::GetAdaptersInfo(&adapters, &bytes);
    if (result == ERROR_BUFFER_OVERFLOW) result = plat::GetAdaptersInfo(&adapters, &bytes);
    EXPECT_TRUE(result == ERROR_SUCCESS || result == ERROR_NO_DATA) << result;
    for (const auto& adapter : adapters) EXPECT_NE(adapter.AdapterName, "lo");
}

} // namespace

namespace {

std::uint64_t ReadCounter(int fd)
{
    std::uint64_t count = 0;
    return ::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count) ? count : 0;
}

// One notice per arming, also when the caller has closed its descriptor since.
TEST(AddrChange, OneSignalPerArmingAndAClosedDescriptorIsNoHarm)
{
    const int first = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int closed = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(first, 0);
    ASSERT_GE(closed, 0);
    ASSERT_EQ(plat::NotifyAddrChange(first), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(plat::NotifyAddrChange(closed), static_cast<DWORD>(ERROR_SUCCESS));
    ::close(closed);
    EXPECT_EQ(ReadCounter(first), 0u);

    plat::SignalAddrChangeForTesting();
    plat::SignalAddrChangeForTesting();
    EXPECT_EQ(ReadCounter(first), 1u);
    plat::SetMachineSourcesForTesting({});
    EXPECT_EQ(ReadCounter(first), 0u); // not armed again

    ASSERT_EQ(plat::NotifyAddrChange(first), static_cast<DWORD>(ERROR_SUCCESS));
    plat::SetMachineSourcesForTesting({});
    EXPECT_EQ(ReadCounter(first), 1u);
    ::close(first);

    EXPECT_EQ(plat::NotifyAddrChange(-1), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

} // namespace
