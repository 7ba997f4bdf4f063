#include "common/WindowsVersion.h"

#include <gtest/gtest.h>

#include <string>

#include "common/RegistryHelpers.h"
#include "common/testsupport/StateRoot.h"
#include "platform/base/Text.h"
#include "platform/osversion/OsVersion.h"

namespace {

struct Machine {
    DWORD platform, major, minor, build;
    BYTE productType;
    WORD suite;
    const char16_t* csd;
};

class WindowsVersionTest : public ::testing::Test {
protected:
    void Simulate(const Machine& m)
    {
        plat::RegKey key;
        ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\KestrovaPlatform\\WindowsVersion", KEY_ALL_ACCESS), 0);
        SetRegistryDWORD(key, u"PlatformId", static_cast<std::int32_t>(m.platform));
        SetRegistryDWORD(key, u"MajorVersion", static_cast<std::int32_t>(m.major));
        SetRegistryDWORD(key, u"MinorVersion", static_cast<std::int32_t>(m.minor));
        SetRegistryDWORD(key, u"BuildNumber", static_cast<std::int32_t>(m.build));
        SetRegistryDWORD(key, u"ProductType", m.productType);
        SetRegistryDWORD(key, u"SuiteMask", m.suite);
        SetRegistryWSTR(key, u"CSDVersion", m.csd);
    }

    testsupport::ScopedStateRoot m_root;
};

TEST_F(WindowsVersionTest, EveryBranchOfTheTable)
{
    constexpr DWORD W9x = VER_PLATFORM_WIN32_WINDOWS, NT = VER_PLATFORM_WIN32_NT, CE = VER_PLATFORM_WIN32_CE;
    constexpr BYTE WS = VER_NT_WORKSTATION, PDC = VER_NT_DOMAIN_CONTROLLER, SRV = VER_NT_SERVER;
    struct Case {
        Machine machine;
        std::int32_t code;
        const char16_t* text;
    } cases[] = {
        {{W9x, 4, 0, 950, 0, 0, u"x"}, 1, u"Win95"},
        {{W9x, 4, 0, 1000, 0, 0, u""}, 2, u"Win95 SP1"},
        {{W9x, 4, 0, 0x04000457, 0, 0, u""}, 3, u"Win95 OSR2"}, // only the low 16 bits count
        {{W9x, 4, 0, 949, 0, 0, u""}, 0, u"unknown Windows version"},
        {{W9x, 4, 10, 1998, 0, 0, u"A"}, 4, u"Win98"},
        {{W9x, 4, 10, 2000, 0, 0, u""}, 5, u"Win98 SP1"},
        {{W9x, 4, 10, 2222, 0, 0, u"A"}, 6, u"Win98 SE A"},
        {{W9x, 4, 90, 3000, 0, 0, u"B"}, 7, u"WinMe B"},
        {{W9x, 5, 0, 3000, 0, 0, u""}, 0, u"unknown Windows version"},
        {{NT, 3, 51, 1057, WS, 0, u"Service Pack 5"}, 101, u"WinNT 3.51"},
        {{NT, 4, 0, 1381, WS, 0, u"Service Pack 6"}, 102, u"WinNT 4 SP 6"},
        {{NT, 5, 0, 2195, WS, 0, u"Service Pack 4"}, 103, u"Win2000 Pro SP 4"},
        {{NT, 5, 0, 2195, PDC, 0, u""}, 103, u"Win2000 PDC"},
        {{NT, 5, 1, 2600, WS, VER_SUITE_PERSONAL, u"Service Pack 2"}, 104, u"WinXP Home SP 2"},
        {{NT, 5, 1, 2600, WS, 0, u"Service Pack 2"}, 104, u"WinXP Pro SP 2"},
        {{NT, 5, 2, 3790, WS, 0, u"Service Pack 2"}, 104, u"WinXP Pro SP 2"}, // XP Professional x64
        {{NT, 5, 2, 3790, SRV, 0, u""}, 105, u"Win2003 Svr"},
        {{NT, 5, 2, 3790, SRV, VER_SUITE_ENTERPRISE, u"Service Pack 1"}, 105, u"Win2003 AdvSvr SP 1"},
        {{NT, 5, 2, 3790, SRV, VER_SUITE_DATACENTER | VER_SUITE_ENTERPRISE, u""}, 105, u"Win2003 DC"},
        {{NT, 5, 2, 3790, 0, 0, u""}, 105, u"Win2003"},
        {{NT, 6, 0, 6002, WS, 0, u"Service Pack 2"}, 106, u"Windows Vista SP 2"},
        {{NT, 6, 0, 6001, SRV, 0, u"Service Pack 1"}, 107, u"Win2008 Svr SP 1"},
        {{NT, 6, 1, 7601, WS, 0, u"Service Pack 1"}, 0, u"unknown Windows version"},
        {{NT, 5, 1, 2600, WS, 0, u"Service Pack 3, Service Pack 9"}, 104, u"WinXP Pro SP 3, Service Pack 9"},
        {{CE, 5, 0, 1, 0, 0, u"x"}, 201, u"WinCE"},
        {{VER_PLATFORM_WIN32s, 3, 11, 0, 0, 0, u""}, 0, u"unknown Windows version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(plat::Utf16ToUtf8(c.text));
        Simulate(c.machine);
        char16_t buffer[1024];
        std::int32_t code = -1;
        ASSERT_TRUE(GetWindowsVersionString(buffer, 1024, &code));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(std::u16string(buffer), c.text);
    }
}

TEST_F(WindowsVersionTest, DefaultMachineCutBufferAndRefusal)
{
    char16_t buffer[1024];
    std::int32_t code = -1;
    ASSERT_TRUE(GetWindowsVersionString(buffer, 1024, &code));
    EXPECT_EQ(code, 106);
    EXPECT_EQ(std::u16string(buffer), u"Windows Vista SP 2");

    char16_t small[8];
    ASSERT_TRUE(GetWindowsVersionString(small, 8, &code));
    EXPECT_EQ(std::u16string(small), u"Windows");

    plat::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\KestrovaPlatform\\WindowsVersion", KEY_ALL_ACCESS), 0);
    SetRegistryDWORD(key, u"Error", 5);
    std::u16string before = u"untouched";
    std::copy(before.begin(), before.end() + 1, buffer);
    EXPECT_FALSE(GetWindowsVersionString(buffer, 1024, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(std::u16string(buffer), u"untouched");
}

} // namespace
