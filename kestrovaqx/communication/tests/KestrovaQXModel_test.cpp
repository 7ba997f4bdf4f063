#include "kestrovaqx/communication/KestrovaQXModel.h"

#include <gtest/gtest.h>

#include <array>

#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/communication/FormatToBuffer.h"
#include "kestrovaqx/communication/MacAddressList.h"
#include "kestrovaqx/communication/tests/MachineRig.h"
#include "pelluvin/messages/PlatformDescription.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"

namespace {

using commtest::MachineRig;
using plat::testing::Ipv4;

constexpr char16_t kVersionName[] = u"Windows Vista SP 2";

// The record's image, written here from its layout: each text NUL-terminated at
// its offset, everything else zero.
struct Expected {
    std::u16string computerName, description, userName, dnsName, ip, mac, versionName, bios, processor,
        versionNumbers, memory;
};

std::array<std::uint8_t, 1792> Image(const Expected& e)
{
    std::array<std::uint8_t, 1792> image{};
    auto put = [&](std::size_t offset, const std::u16string& text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            image[offset + 2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
            image[offset + 2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
        }
    };
    put(0, e.computerName);
    put(64, e.description);
    put(1088, e.userName);
    put(1216, e.dnsName);
    put(1280, e.ip);
    put(1312, e.mac);
    put(1376, e.versionName);
    put(1440, e.bios);
    put(1568, e.processor);
    put(1696, e.versionNumbers);
    put(1760, e.memory);
    return image;
}

std::string Hex(const std::array<std::uint8_t, 1792>& image)
{
    std::string out;
    for (std::size_t i = 0; i < image.size(); ++i) {
        if (image[i] == 0) continue;
        out += std::to_string(i) + ":" + std::to_string(image[i]) + " ";
    }
    return out;
}

PlatformDescription Describe()
{
    PlatformDescription platform;
    platform.Set(PlatformDescription::Processor, u"stale");
    CKestrovaQXModel::SendClientConnect(&platform);
    return platform;
}

TEST(KestrovaQXModel, FixtureMachinesGiveTheirExactRecords)
{
    struct Case {
        const char* fixture;
        std::vector<plat::InterfaceAddress> addresses;
        Expected expected;
    };
    const Case cases[] = {
        {"laptop",
         {Ipv4("wlp3s0", {10, 0, 0, 23}, {255, 255, 255, 0})},
         {u"kestrel-laptop", u"", u"KESTROVA\\alice", u"UNKNOWN", u"UNKNOWN", u"8C:16:45:3A:BE:01", kVersionName,
          u"1.10.0, 03/14/2019", u"Intel64 Family 6 Model 158 Stepping 10 GenuineIntel~2200 Mhz", u"6.00.6002",
          u"16303208Kb"}},
        {"desktop",
         {Ipv4("eno1", {192, 168, 1, 20}, {255, 255, 255, 0})},
         {u"WORKSTATION-0042", u"", u"KESTROVA\\alice", u"UNKNOWN", u"UNKNOWN", u"00:1A:2B:3C:4D:5E", kVersionName,
          u"F12, 11/27/2020", u"AMD64 Family 23 Model 113 Stepping 0 AuthenticAMD~3600 Mhz", u"6.00.6002",
          u"32856444Kb"}},
        // No DMI, no speed, an empty meminfo, no Ethernet, a 40-character host name.
        {"vm",
         {},
         {u"vm-0123456789-abcdefghij-012345", u"", u"KESTROVA\\alice", u"UNKNOWN", u"UNKNOWN", u"", kVersionName, u"",
          u"Intel64 Family 6 Model 85 Stepping 7 GenuineIntel", u"6.00.6002", u""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        MachineRig rig(c.fixture, c.addresses);
        const auto image = Describe().ToImage();
        EXPECT_EQ(Hex(image), Hex(Image(c.expected)));
    }
}

TEST(KestrovaQXModel, LogsEachStepInOrderAndTheDescription)
{
    MachineRig rig("desktop");
    plat::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\KestrovaPlatform\\Machine", KEY_ALL_ACCESS), 0);
    const char16_t comment[] = u"Reception desk";
    ASSERT_EQ(plat::RegSetValueEx(key, u"Comment", REG_SZ, reinterpret_cast<const BYTE*>(comment), sizeof comment), 0);

    testsupport::ScopedLogCapture capture;
    const auto platform = Describe();
    EXPECT_EQ(platform.Get(PlatformDescription::Description), u"Reception desk");
    std::vector<std::string> steps;
    for (const auto& line : capture->Lines())
        if (line.message.rfind("CKestrovaQXModel::SendClientConnect -> got ", 0) == 0) steps.push_back(line.message);
    const std::vector<std::string> expected = {
        "CKestrovaQXModel::SendClientConnect -> got platform info",
        "CKestrovaQXModel::SendClientConnect -> got OS version info",
        "CKestrovaQXModel::SendClientConnect -> got IP and computer DNS name info",
        "CKestrovaQXModel::SendClientConnect -> got processor info",
        "CKestrovaQXModel::SendClientConnect -> got bios info",
        "CKestrovaQXModel::SendClientConnect -> got memory info",
        "CKestrovaQXModel::SendClientConnect -> got MAC info",
        "CKestrovaQXModel::SendClientConnect -> got description info: Reception desk",
    };
    EXPECT_EQ(steps, expected);
}

// The hardware keys as a test writes them; the seeding leaves an existing System
// key alone.
class HardwareKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(system.Create(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System", KEY_ALL_ACCESS), 0);
        ASSERT_EQ(cpu.Create(system, u"CentralProcessor\\0", KEY_ALL_ACCESS), 0);
    }
    static void Text(HKEY key, std::u16string_view name, std::u16string text, DWORD type = REG_SZ)
    {
        text.push_back(u'\0');
        if (type == REG_MULTI_SZ) text.push_back(u'\0');
        ASSERT_EQ(plat::RegSetValueEx(key, name, type, reinterpret_cast<const BYTE*>(text.data()),
                                      static_cast<DWORD>(2 * text.size())),
                  0);
    }
    static void Dword(HKEY key, std::u16string_view name, DWORD value)
    {
        ASSERT_EQ(plat::RegSetValueEx(key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), 0);
    }

    MachineRig rig{"vm"};
    plat::RegKey system, cpu;
};

TEST_F(HardwareKeys, ProcessorText)
{
    struct Case {
        const char* name;
        const char16_t* identifier;
        const char16_t* vendor;
        bool mhz;
        const char16_t* expected;
    };
    const Case cases[] = {
        {"all three", u"x86 Family 6 Model 15 Stepping 6", u"GenuineIntel", true,
         u"x86 Family 6 Model 15 Stepping 6 GenuineIntel~2400 Mhz"},
        {"no vendor", u"x86 Family 6 Model 15 Stepping 6", nullptr, true, u"x86 Family 6 Model 15 Stepping 6 ~2400 Mhz"},
        {"no MHz", u"x86 Family 6 Model 15 Stepping 6", u"GenuineIntel", false,
         u"x86 Family 6 Model 15 Stepping 6 GenuineIntel"},
        {"vendor and MHz", nullptr, u"GenuineIntel", true, u"GenuineIntel~2400 Mhz"},
        {"MHz only", nullptr, nullptr, true, u"~2400 Mhz"},
        {"none", nullptr, nullptr, false, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char16_t* name : {u"Identifier", u"VendorIdentifier", u"~MHz"}) plat::RegDeleteValue(cpu, name);
        if (c.identifier) Text(cpu, u"Identifier", c.identifier);
        if (c.vendor) Text(cpu, u"VendorIdentifier", c.vendor);
        if (c.mhz) Dword(cpu, u"~MHz", 2400);
        EXPECT_EQ(Describe().Get(PlatformDescription::Processor), c.expected);
    }

    // A speed that is no DWORD cannot be read; an unreadable key leaves the field empty.
    Text(cpu, u"~MHz", u"2400");
    EXPECT_EQ(Describe().Get(PlatformDescription::Processor), u"");
    Text(cpu, u"Identifier", u"x86");
    plat::RegInjectFailure(plat::RegOp::Open, ERROR_ACCESS_DENIED, u"CentralProcessor");
    EXPECT_EQ(Describe().Get(PlatformDescription::Processor), u"");
    plat::RegClearInjectedFailures();
}

TEST_F(HardwareKeys, BiosText)
{
    struct Case {
        const char* name;
        const char16_t* version; // REG_MULTI_SZ: only its first string counts
        const char16_t* date;
        const char16_t* expected;
    };
    const Case cases[] = {
        {"both", u"F12", u"11/27/2020", u"F12, 11/27/2020"},
        {"version only", u"F12", nullptr, u"F12"},
        {"date only", nullptr, u"11/27/2020", u"11/27/2020"},
        {"neither", nullptr, nullptr, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plat::RegDeleteValue(system, u"SystemBiosVersion");
        plat::RegDeleteValue(system, u"SystemBiosDate");
        if (c.version) Text(system, u"SystemBiosVersion", std::u16string(c.version) + u'\0' + u"second", REG_MULTI_SZ);
        if (c.date) Text(system, u"SystemBiosDate", c.date);
        EXPECT_EQ(Describe().Get(PlatformDescription::Bios), c.expected);
    }
}

TEST(KestrovaQXModel, MemoryBeyond32BitsOfKilobytes)
{
    MachineRig rig("vm");
    rig.Use(rig.Scratch("proc/meminfo", "MemTotal:       8796093022208 kB\n"));
    EXPECT_EQ(Describe().Get(PlatformDescription::PhysicalMemory), u"8796093022208Kb");
}

TEST(KestrovaQXModel, MacAskedAgainWhileEmptyThenKept)
{
    MachineRig rig("vm");
    EXPECT_EQ(Describe().Get(PlatformDescription::MacAddress), u"");
    rig.Use(commtest::Fixture("desktop"));
    EXPECT_EQ(Describe().Get(PlatformDescription::MacAddress), u"00:1A:2B:3C:4D:5E");
    rig.Use(commtest::Fixture("laptop"));
    EXPECT_EQ(Describe().Get(PlatformDescription::MacAddress), u"00:1A:2B:3C:4D:5E");
}

TEST(FormatToBuffer, CutsTo1023UnitsWithoutSplittingAPair)
{
    EXPECT_EQ(FormatToBuffer(u"{0:%d}.{1:%02d}.{2:%04d}", 6, 0, 6002), u"6.00.6002");
    const std::u16string longText = std::u16string(1022, u'a') + u"\U0001F600";
    EXPECT_EQ(FormatToBuffer(u"{0:%s}", longText), std::u16string(1022, u'a'));
    EXPECT_EQ(FormatToBuffer(u"{0:%s}", std::u16string(1021, u'a') + u"\U0001F600"),
              std::u16string(1021, u'a') + u"\U0001F600");
}

} // namespace
