#include "platform/machine/ADSystemInfo.h"

#include <gtest/gtest.h>

#include "platform/com/Apartment.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

class ADSystemInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(plat::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        plat::RegisterADSystemInfoClass();
        plat::RegisterADSystemInfoClass(); // once per process, however often asked
    }
    void TearDown() override { plat::CoUninitialize(); }

    void Set(std::u16string_view name, DWORD type, std::u16string text)
    {
        HKEY raw = nullptr;
        ASSERT_EQ(plat::RegCreateKeyEx(HKEY_LOCAL_MACHINE, plat::kADSystemInfoKey, 0, KEY_ALL_ACCESS, &raw, nullptr),
                  ERROR_SUCCESS);
        plat::RegKey key(raw);
        text.push_back(u'\0');
        ASSERT_EQ(plat::RegSetValueEx(key.Get(), name, type, reinterpret_cast<const BYTE*>(text.data()),
                                      static_cast<DWORD>(2 * text.size())),
                  ERROR_SUCCESS);
    }

    CComPtr<IADsADSystemInfo> Create()
    {
        CComPtr<IADsADSystemInfo> info;
        EXPECT_EQ(plat::CoCreateInstance(CLSID_ADSystemInfo, CLSCTX_INPROC_SERVER, info), S_OK);
        return info;
    }

    plat::testing::TempStateRoot root;
};

TEST_F(ADSystemInfo, OutsideADomainBothAnswersFail)
{
    CComPtr<IADsADSystemInfo> info = Create();
    ASSERT_TRUE(info);
    BSTR name(u"left over");
    EXPECT_EQ(info->get_ComputerName(&name), plat::kNotInDomain);
    EXPECT_TRUE(name.IsNull());
    // A short name alone, or a name of another type, is no membership.
    Set(u"DomainShortName", REG_SZ, u"KESTROVA");
    Set(u"ComputerName", REG_EXPAND_SZ, u"CN=PC1,DC=kestrova,DC=example");
    EXPECT_EQ(info->get_DomainShortName(&name), plat::kNotInDomain);
    EXPECT_EQ(info->get_ComputerName(&name), plat::kNotInDomain);
    EXPECT_EQ(info->get_ComputerName(nullptr), E_POINTER);
}

TEST_F(ADSystemInfo, AMemberAnswersFromTheKey)
{
    Set(u"ComputerName", REG_SZ, u"CN=PC1,OU=Lab,DC=kestrova,DC=example");
    CComPtr<IADsADSystemInfo> info = Create();
    ASSERT_TRUE(info);
    BSTR name;
    ASSERT_EQ(info->get_ComputerName(&name), S_OK);
    EXPECT_EQ(name.Str(), u"CN=PC1,OU=Lab,DC=kestrova,DC=example");
    // A member without a stated short name gets that call's failure only.
    EXPECT_EQ(info->get_DomainShortName(&name), plat::kNotInDomain);
    Set(u"DomainShortName", REG_SZ, u"KESTROVA");
    ASSERT_EQ(info->get_DomainShortName(&name), S_OK);
    EXPECT_EQ(name.Str(), u"KESTROVA");
}

} // namespace
