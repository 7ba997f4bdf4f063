#include "platform/machine/MachineTexts.h"

#include <gtest/gtest.h>

namespace {

using namespace plat::machine;

struct CpuCase {
    const char* name;
    const char* text;
    std::optional<std::string> vendor;
    std::optional<std::string> identifier;
    std::optional<DWORD> mhz;
};

TEST(MachineTexts, ProcessorOfTheFirstBlockOnly)
{
    const CpuCase cases[] = {
        {"intel", "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 158\nstepping\t: 10\n"
                  "cpu MHz\t\t: 2199.6\n\nprocessor\t: 1\ncpu MHz\t\t: 3900.000\n",
         "GenuineIntel", "Intel64 Family 6 Model 158 Stepping 10", 2200},
        {"amd", "vendor_id : AuthenticAMD\ncpu family : 23\nmodel : 113\nstepping : 0\ncpu MHz : 3600.000\n",
         "AuthenticAMD", "AMD64 Family 23 Model 113 Stepping 0", 3600},
        {"other vendor", "vendor_id : CentaurHauls\ncpu family : 6\nmodel : 15\nstepping : 6\n", "CentaurHauls",
         "x86 Family 6 Model 15 Stepping 6", std::nullopt},
        {"no vendor", "cpu family : 6\nmodel : 15\nstepping : 6\ncpu MHz : 2400\n", std::nullopt,
         "x86 Family 6 Model 15 Stepping 6", 2400},
        {"no stepping", "vendor_id : GenuineIntel\ncpu family : 6\nmodel : 15\n", "GenuineIntel", std::nullopt,
         std::nullopt},
        {"bad numbers", "vendor_id :\ncpu family : 6x\nmodel : -1\nstepping : 2\ncpu MHz : nan\n", std::nullopt,
         std::nullopt, std::nullopt},
        {"huge MHz", "cpu MHz : 1e30\n", std::nullopt, std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = ParseCpuInfo(c.text);
        EXPECT_EQ(p.vendor, c.vendor);
        EXPECT_EQ(p.identifier, c.identifier);
        EXPECT_EQ(p.mhz, c.mhz);
    }
}

TEST(MachineTexts, MemTotalInBytes)
{
    EXPECT_EQ(ParseMemTotal("MemFree: 1 kB\nMemTotal:       16303208 kB\n"), 16303208ull * 1024);
    EXPECT_EQ(ParseMemTotal(""), std::nullopt);
    EXPECT_EQ(ParseMemTotal("MemTotal: 1024\n"), std::nullopt);
    EXPECT_EQ(ParseMemTotal("MemTotal: 12x kB\n"), std::nullopt);
    EXPECT_EQ(ParseMemTotal("MemTotal: 18446744073709551615 kB\n"), std::nullopt); // would wrap
    EXPECT_EQ(ParseMemInfoField("MemTotal: 8 kB\nMemAvailable:    4 kB\n", "MemAvailable"), 4096u);
    EXPECT_EQ(ParseMemInfoField("MemTotal: 8 kB\n", "MemAvailable"), std::nullopt); // kernels before 3.14
}

TEST(MachineTexts, BootTimeOfProcStat)
{
    EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 4 5\nbtime 1767218400\nprocesses 9\n"), 1767218400);
    EXPECT_EQ(ParseBootTime("cpu  1 2 3\n"), std::nullopt);
    EXPECT_EQ(ParseBootTime("btime\n"), std::nullopt);
    EXPECT_EQ(ParseBootTime("btime -5\n"), std::nullopt);
    EXPECT_EQ(ParseBootTime("btime 4294967296\n"), std::nullopt); // past what the kernel writes
}

TEST(MachineTexts, AttributesAndAddresses)
{
    EXPECT_EQ(ParseAttribute("  F12 \r\nsecond\n"), "F12");
    EXPECT_EQ(ParseAttribute("\n"), std::nullopt);
    EXPECT_EQ(ParseDecimal("772\n"), 772u);
    EXPECT_EQ(ParseDecimal("4294967296\n"), std::nullopt);
    EXPECT_EQ(ParseHardwareAddress("00:1a:2B:3c:4d:5e\n"), (std::vector<BYTE>{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
    EXPECT_EQ(ParseHardwareAddress("00:1a:2b:3c:4d:5e:6f:70:81\n"), std::nullopt);
    EXPECT_EQ(ParseHardwareAddress("0:1a\n"), std::nullopt);
    EXPECT_EQ(ParseHardwareAddress("00:1a:\n"), std::nullopt);
    EXPECT_EQ(ParseUeventDriver("PCI_CLASS=2\nDRIVER=e1000e\n"), "e1000e");
    EXPECT_EQ(ParseUeventDriver("DRIVER=\n"), std::nullopt);
}

TEST(MachineTexts, FirstDefaultRouteOfEachInterface)
{
    const auto routes = ParseDefaultRoutes(
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eno1\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n" // not a default route
        "garbage line\n"
        "eno1\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        "eno1\t00000000\t0201A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth9\t00000000\t0301A8C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"  // no gateway flag
        "wlan0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\n");
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].interfaceName, "eno1");
    EXPECT_EQ(FormatIPv4(routes[0].gateway), "192.168.1.1");
    EXPECT_EQ(routes[1].interfaceName, "wlan0");
    EXPECT_EQ(FormatIPv4(routes[1].gateway), "10.0.0.1");
    EXPECT_TRUE(ParseDefaultRoutes("").empty());
}

} // namespace
