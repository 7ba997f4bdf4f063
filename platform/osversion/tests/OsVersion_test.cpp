#include "platform/osversion/OsVersion.h"

#include <gtest/gtest.h>

#include "platform/base/WinError.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

void SetDword(HKEY key, std::u16string_view name, DWORD value)
{
    ASSERT_EQ(plat::RegSetValueEx(key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), ERROR_SUCCESS);
}

TEST(OsVersion, DefaultsToVistaSp2AndFollowsTheHive)
{
    plat::testing::TempStateRoot root;
    OSVERSIONINFOEX v;
    ASSERT_TRUE(plat::GetVersionEx(&v));
    EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(v.dwMajorVersion, 6u);
    EXPECT_EQ(v.dwMinorVersion, 0u);
    EXPECT_EQ(v.dwBuildNumber, 6002u);
    EXPECT_EQ(v.szCSDVersion, u"Service Pack 2");
    EXPECT_EQ(v.wProductType, VER_NT_WORKSTATION);

    plat::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\KestrovaPlatform\\WindowsVersion", KEY_ALL_ACCESS), 0);
    SetDword(key, u"MajorVersion", 5);
    SetDword(key, u"MinorVersion", 1);
    SetDword(key, u"SuiteMask", VER_SUITE_PERSONAL);
    const char16_t text[] = u"Service Pack 3";
    ASSERT_EQ(plat::RegSetValueEx(key, u"CSDVersion", REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), 0);
    SetDword(key, u"ProductType", 7);
    ASSERT_EQ(plat::RegSetValueEx(key, u"BuildNumber", REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), 0);

    ASSERT_TRUE(plat::GetVersionEx(&v));
    EXPECT_EQ(v.dwMajorVersion, 5u);
    EXPECT_EQ(v.dwMinorVersion, 1u);
    EXPECT_EQ(v.wSuiteMask, VER_SUITE_PERSONAL);
    EXPECT_EQ(v.szCSDVersion, u"Service Pack 3");
    EXPECT_EQ(v.wProductType, 7);
    EXPECT_EQ(v.dwBuildNumber, 6002u); // wrong type: the default

    SetDword(key, u"Error", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(plat::GetVersionEx(&v));
    EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
}

} // namespace
