// The report QXExit shows without arguments, as golden texts for a desktop and
// a laptop under a fixed time zone, and its pieces.
#include "shutdown/SystemReport.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "platform/base/Clock.h"
#include "platform/base/WinError.h"
#include "platform/machine/testsupport/FakeMachine.h"
#include "platform/power/PowerStatus.h"
#include "platform/registry/Registry.h"
#include "shutdown/ServiceProtocol.h"
#include "shutdown/tests/ProtocolTestSupport.h"

using namespace qxexittest;

namespace {

// TZ for the life of the object.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ")) m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> m_old;
};

void SetText(HKEY root, std::u16string_view keyName, std::u16string_view name, const std::u16string& value)
{
    plat::RegKey key;
    ASSERT_EQ(key.Create(root, keyName, KEY_ALL_ACCESS), ERROR_SUCCESS);
    std::vector<BYTE> bytes;
    for (char16_t c : value + u'\0') {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    ASSERT_EQ(plat::RegSetValueEx(key, name, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())), ERROR_SUCCESS);
}

std::string UserName()
{
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "";
}

class SystemReportTest : public ::testing::Test {
protected:
    SystemReportTest()
    {
        // A machine that booted 2025-12-31 22:00 UTC, two hours before the clock.
        WriteFile(Dir("machine/proc/meminfo"), "MemTotal:        8388608 kB\nMemFree:  1 kB\nMemAvailable:    4194304 kB\n");
        WriteFile(Dir("machine/proc/stat"), "cpu  1 2 3 4\nintr 5\nbtime 1767218400\nprocesses 9\n");
        WriteFile(Dir("machine/sys/class/net/eth0/type"), "1\n");
        WriteFile(Dir("machine/sys/class/net/eth0/ifindex"), "2\n");
        WriteFile(Dir("machine/sys/class/net/eth0/address"), "00:1a:2b:3c:4d:5e\n");
        WriteFile(Dir("machine/sys/class/net/eth0/device/uevent"), "DRIVER=e1000e\n");
        WriteFile(Dir("install/bin/kestrovaqx"), "");
        SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorlan\\KestrovaQX", u"InstallDir", plat::Utf8ToUtf16(Dir("install")));
    }
    ~SystemReportTest() override { plat::SetPowerStatusOverride(std::nullopt); }

    std::string Dir(const std::string& relative) const { return m_root.Path() + "/" + relative; }

    std::string Report()
    {
        plat::testing::ScopedMachine machine(
            Dir("machine/"), {plat::testing::Ipv4("eth0", {192, 168, 1, 20}, {255, 255, 255, 0})});
        std::ostringstream out, errors;
        EXPECT_EQ(QXExitMain({}, m_clock, out, errors), 0);
        EXPECT_EQ(errors.str(), "");
        return out.str();
    }
    void SetHost(const std::string& name) { WriteFile(Dir("machine/proc/sys/kernel/hostname"), name + "\n"); }

    plat::testing::TempStateRoot m_root;
    plat::ManualClock m_clock{plat::FileTimeFromUnixSeconds(1767225600)}; // 2026-01-01 00:00:00 UTC
    ScopedTimeZone m_zone{"CET-1"};
};

TEST_F(SystemReportTest, ADesktopWithoutBatteryOrScreenSaver)
{
    SetHost("DESK-01");
    SYSTEM_POWER_STATUS desktop;
    desktop.ACLineStatus = AC_LINE_ONLINE;
    desktop.BatteryFlag = BATTERY_FLAG_NO_BATTERY;
    plat::SetPowerStatusOverride(plat::PowerStatusOverride{desktop, 0});

    EXPECT_EQ(Report(), "QXExit Information\n"
                        "QXExit v5.0.0.274 - Kestrova Shutdown Utility\n"
                        "\n"
                        "Platform: Windows NT Pro SP2 6.0.6002 0000\n"
                        "Memory : 8192 Mb Total, 4096 Mb Free\n"
                        "Date      : 01/01/2026 01:00:00 01:00\n"
                        "Up Since: 12/31/2025 23:00:00 (000:02:00:00)\n"
                        "\n"
                        "Available Power Options:\n"
                        "    PowerOff = Yes\n"
                        "    Suspend = Yes\n"
                        "    Hibernate = Yes\n"
                        "    LockStation = Yes\n"
                        "    Screen Saver = [None] (Off) @00:00\n"
                        "\n"
                        "Network Information:\n"
                        "    Host Name = DESK-01\n"
                        "    Current User = DESK-01\\" +
                            UserName() +
                            "\n"
                            "\n"
                            "Network Adapters:\n"
                            "    e1000e:\n"
                            "        00:1A:2B:3C:4D:5E (192.168.1.20/255.255.255.0)\n"
                            "\n"
                            "Component Versions:\n"
                            "    Kestrova Client = 5.0.0.274\n"
                            "\n");
}

TEST_F(SystemReportTest, ALaptopChargingWithAScreenSaverAndNoHibernation)
{
    SetHost("LAPTOP-7");
    ScopedTimeZone zone("EST5");
    SYSTEM_POWER_STATUS laptop;
    laptop.ACLineStatus = AC_LINE_ONLINE;
    laptop.BatteryFlag = BATTERY_FLAG_CHARGING;
    laptop.BatteryLifePercent = 80;
    plat::SetPowerStatusOverride(plat::PowerStatusOverride{laptop, 0});
    constexpr std::u16string_view kDesktop = u"Control Panel\\Desktop";
    SetText(HKEY_CURRENT_USER, kDesktop, u"SCRNSAVE.EXE", u"C:\\WINDOWS\\system32\\ssText3d.scr");
    SetText(HKEY_CURRENT_USER, kDesktop, u"ScreenSaveActive", u"1");
    SetText(HKEY_CURRENT_USER, kDesktop, u"ScreenSaveTimeOut", u"630");
    plat::RegKey power;
    ASSERT_EQ(power.Create(HKEY_LOCAL_MACHINE, u"Software\\KestrovaPlatform\\Power", KEY_ALL_ACCESS), ERROR_SUCCESS);
    const BYTE off[4] = {0, 0, 0, 0};
    ASSERT_EQ(plat::RegSetValueEx(power, u"HibernateEnabled", REG_DWORD, off, sizeof off), ERROR_SUCCESS);
    // No service program below the install folder: no version.
    ASSERT_EQ(::unlink(Dir("install/bin/kestrovaqx").c_str()), 0);

    EXPECT_EQ(Report(), "QXExit Information\n"
                        "QXExit v5.0.0.274 - Kestrova Shutdown Utility\n"
                        "\n"
                        "Platform: Windows NT Pro SP2 6.0.6002 0000\n"
                        "Memory : 8192 Mb Total, 4096 Mb Free\n"
                        "Date      : 12/31/2025 19:00:00 -05:00\n"
                        "Up Since: 12/31/2025 17:00:00 (000:02:00:00)\n"
                        "\n"
                        "Available Power Options:\n"
                        "    PowerOff = Yes\n"
                        "    Suspend = Yes\n"
                        "    Hibernate = No\n"
                        "    LockStation = Yes\n"
                        "    Screen Saver = ssText3d.scr (On) @10:30\n"
                        "    Battery = 80% [Charging], AC Power\n"
                        "\n"
                        "Network Information:\n"
                        "    Host Name = LAPTOP-7\n"
                        "    Current User = LAPTOP-7\\" +
                            UserName() +
                            "\n"
                            "\n"
                            "Network Adapters:\n"
                            "    e1000e:\n"
                            "        00:1A:2B:3C:4D:5E (192.168.1.20/255.255.255.0)\n"
                            "\n"
                            "Component Versions:\n"
                            "\n");
}

TEST_F(SystemReportTest, EverySourceIsOptional)
{
    // No machine files at all, no power status: the report is still shown.
    plat::testing::ScopedMachine machine(Dir("nothing/"));
    plat::SetPowerStatusOverride(plat::PowerStatusOverride{SYSTEM_POWER_STATUS{}, ERROR_ACCESS_DENIED});
    std::ostringstream out, errors;
    EXPECT_EQ(QXExitMain({}, m_clock, out, errors), 0);
    const std::string report = out.str();
    EXPECT_NE(report.find("Memory : 0 Mb Total, 0 Mb Free\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("Up Since"), std::string::npos) << report;
    EXPECT_EQ(report.find("Battery"), std::string::npos) << report;
    EXPECT_NE(report.find("    Current User = " + UserName() + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("    Host Name = \n"), std::string::npos) << report;
}

TEST_F(SystemReportTest, WithoutEthernetAdaptersTheAddressesOfTheOtherInterfacesAreListed)
{
    WriteFile(Dir("vpn/proc/sys/kernel/hostname"), "VM-3\n");
    WriteFile(Dir("vpn/sys/class/net/tun0/type"), "65534\n");
    WriteFile(Dir("vpn/sys/class/net/tun0/ifindex"), "3\n");
    plat::testing::ScopedMachine machine(Dir("vpn/"), {plat::testing::Ipv4("lo", {127, 0, 0, 1}, {255, 0, 0, 0}),
                                                       plat::testing::Ipv4("tun0", {10, 8, 0, 2}, {255, 255, 255, 0}),
                                                       plat::testing::Ipv4("tun1", {10, 9, 0, 2}, {255, 255, 0, 0})});
    std::ostringstream out, errors;
    EXPECT_EQ(QXExitMain({}, m_clock, out, errors), 0);
    const std::string report = out.str();
    EXPECT_NE(report.find("    Current User = VM-3\\" + UserName() +
                          "\n    IP Address = (10.8.0.2/255.255.255.0)\n        (10.9.0.2/255.255.0.0)\n"
                          "    MAC Address = \n\nComponent Versions:\n"),
              std::string::npos)
        << report;
}

TEST(SystemReportPieces, PlatformTexts)
{
    const auto version = [](DWORD platform, DWORD major, DWORD minor, DWORD build, const char16_t* csd, BYTE product,
                            WORD suite) {
        OSVERSIONINFOEX v;
        v.dwPlatformId = platform;
        v.dwMajorVersion = major;
        v.dwMinorVersion = minor;
        v.dwBuildNumber = build;
        v.szCSDVersion = csd;
        v.wProductType = product;
        v.wSuiteMask = suite;
        return PlatformText(v);
    };
    constexpr DWORD NT = VER_PLATFORM_WIN32_NT, W9X = VER_PLATFORM_WIN32_WINDOWS;
    EXPECT_EQ(version(NT, 6, 0, 6002, u"Service Pack 2", VER_NT_WORKSTATION, 0), "Windows NT Pro SP2 6.0.6002 0000");
    EXPECT_EQ(version(NT, 5, 1, 2600, u"Service Pack 3", VER_NT_WORKSTATION, VER_SUITE_PERSONAL),
              "Windows XP Home SP3 5.1.2600 0200");
    EXPECT_EQ(version(NT, 4, 0, 1381, u"", VER_NT_WORKSTATION, 0), "Windows NT Wrk 4.0.1381 0000");
    EXPECT_EQ(version(NT, 5, 0, 2195, u"Service Pack 4", VER_NT_SERVER, VER_SUITE_ENTERPRISE),
              "Windows 2000 AdvSvr SP4 5.0.2195 0002");
    EXPECT_EQ(version(NT, 5, 2, 3790, u"", VER_NT_DOMAIN_CONTROLLER, VER_SUITE_ENTERPRISE),
              "Windows 2003 EntSvrDC 5.2.3790 0002");
    EXPECT_EQ(version(NT, 5, 2, 3790, u"", VER_NT_SERVER, VER_SUITE_DATACENTER | VER_SUITE_TERMINAL),
              "Windows 2003 DatSvr 5.2.3790 0090");
    EXPECT_EQ(version(NT, 5, 2, 3790, u"", VER_NT_SERVER, VER_SUITE_SMALLBUSINESS), "Windows 2003 SBSvr 5.2.3790 0001");
    EXPECT_EQ(version(NT, 6, 1, 7601, u"Custom", 9, 0), "Windows NTCustom 6.1.7601 0000"); // unknown product: no edition
    EXPECT_EQ(version(W9X, 4, 10, 0x040A08AE, u" A ", 0, 0), "Windows 98 SE 4.10.2222");
    EXPECT_EQ(version(W9X, 4, 0, 950, u" C", 0, 0), "Windows 95 OSR2 4.0.950");
    EXPECT_EQ(version(W9X, 4, 90, 3000, u" ", 0, 0), "Windows Me  4.90.3000");
}

TEST(SystemReportPieces, DatesCarryTheBiasWithoutSignEastOfUtcAndTheZoneNameWhereThereIsDaylightTime)
{
    const std::int64_t noonUtc = 1781438400; // 2026-06-14 12:00:00 UTC
    const struct {
        const char* zone;
        std::string text;
    } cases[] = {
        {"UTC0", "06/14/2026 12:00:00 00:00"},
        {"CET-1", "06/14/2026 13:00:00 01:00"},
        {"EST5", "06/14/2026 07:00:00 -05:00"},
        {"IST-5:30", "06/14/2026 17:30:00 05:30"},
        {"NST3:30", "06/14/2026 08:30:00 -03:30"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "06/14/2026 14:00:00 02:00 CEST"},
    };
    for (const auto& c : cases) {
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(DateText(noonUtc), c.text) << c.zone;
    }
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(UpTimeText(0, noonUtc), "");
    EXPECT_EQ(UpTimeText(noonUtc - (3 * 86400 + 4 * 3600 + 5 * 60 + 6), noonUtc),
              "06/11/2026 07:54:54 (003:04:05:06)");
}

TEST(SystemReportPieces, BatteryTexts)
{
    const auto battery = [](BYTE ac, BYTE flag, BYTE percent, DWORD seconds) {
        SYSTEM_POWER_STATUS s;
        s.ACLineStatus = ac;
        s.BatteryFlag = flag;
        s.BatteryLifePercent = percent;
        s.BatteryLifeTime = seconds;
        return BatteryText(s);
    };
    EXPECT_EQ(battery(AC_LINE_ONLINE, BATTERY_FLAG_NO_BATTERY, 255, BATTERY_LIFE_UNKNOWN), "");
    EXPECT_EQ(battery(AC_LINE_UNKNOWN, BATTERY_FLAG_UNKNOWN, 50, 60), "");
    EXPECT_EQ(battery(AC_LINE_ONLINE, BATTERY_FLAG_CHARGING, 80, BATTERY_LIFE_UNKNOWN), "80% [Charging], AC Power");
    EXPECT_EQ(battery(AC_LINE_OFFLINE, BATTERY_FLAG_LOW | BATTERY_FLAG_CRITICAL, 4, 3725),
              "4% (01:02:05) (LOW) (CRITICAL), Unplugged");
    EXPECT_EQ(battery(AC_LINE_UNKNOWN, BATTERY_FLAG_HIGH, 255, BATTERY_LIFE_UNKNOWN), "");
    EXPECT_EQ(battery(AC_LINE_OFFLINE, BATTERY_FLAG_HIGH, 100, 0), "100% (00:00:00), Unplugged");
}

} // namespace
