#include "kestrovaqx/communication/ServerSettings.h"

#include <gtest/gtest.h>

#include "common/testsupport/StateRoot.h"
#include "kestrovaqx/config/ConfigRegistryValues.h"

namespace {

class ServerSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        key = configvalues::OpenServiceKey(configvalues::kServiceKey, KEY_ALL_ACCESS, true);
        ASSERT_TRUE(key);
    }
    void Set(std::u16string_view name, DWORD type, const void* data, std::size_t size)
    {
        ASSERT_EQ(plat::RegSetValueEx(key, name, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)), 0);
    }
    void Dword(std::u16string_view name, DWORD value) { Set(name, REG_DWORD, &value, 4); }
    void Text(std::u16string_view name, DWORD type, std::u16string text)
    {
        Set(name, type, text.data(), 2 * text.size());
    }

    testsupport::ScopedStateRoot root;
    plat::RegKey key;
};

TEST_F(ServerSettings, DefaultsWhenNothingIsSet)
{
    EXPECT_EQ(ReadServerList(key), std::nullopt);
    EXPECT_EQ(ReadServerName(key), u"");
    EXPECT_EQ(ReadServerPort(key), 0);
    EXPECT_EQ(ReadMaxReconnectInterval(key), 625u);
    EXPECT_EQ(ReadMaxReconnectInterval(nullptr), 625u);
}

TEST_F(ServerSettings, ReadsEachValueAsItsTypeAllows)
{
    Text(u"ServerList", REG_MULTI_SZ, std::u16string(u"a:0\0b\0c:80\0\0", 13));
    EXPECT_EQ(ReadServerList(key), (std::vector<ServerEntry>{{u"c", 80}}));
    Text(u"ServerList", REG_MULTI_SZ, std::u16string(u"\0", 1));
    EXPECT_EQ(ReadServerList(key), std::vector<ServerEntry>{}); // present, but empty
    Text(u"ServerList", REG_SZ, std::u16string(u"c:80\0", 5));
    EXPECT_EQ(ReadServerList(key), std::nullopt); // another type: the single server applies
    Text(u"ServerList", REG_MULTI_SZ, std::u16string(2602, u'a') + u":80");
    EXPECT_EQ(ReadServerList(key), std::nullopt); // past 5202 bytes

    Text(u"ServerName", REG_SZ, std::u16string(u"mgmt.example\0", 13));
    EXPECT_EQ(ReadServerName(key), u"mgmt.example");
    Text(u"ServerName", REG_SZ, std::u16string(261, u'n'));
    EXPECT_EQ(ReadServerName(key), u"");

    const std::pair<DWORD, std::int32_t> ports[] = {{80, 80}, {65535, 65535}, {0, 0}, {65536, 0}, {0xFFFFFFFFu, 0}};
    for (const auto& [value, port] : ports) {
        Dword(u"ServerPort", value);
        EXPECT_EQ(ReadServerPort(key), port) << value;
    }
    Text(u"ServerPort", REG_SZ, u"80");
    EXPECT_EQ(ReadServerPort(key), 0);

    Dword(u"MaxReconnectInterval", 30);
    EXPECT_EQ(ReadMaxReconnectInterval(key), 30u);
    Dword(u"MaxReconnectInterval", 0xFFFFFFFFu);
    EXPECT_EQ(ReadMaxReconnectInterval(key), 0xFFFFFFFFu);
}

} // namespace
