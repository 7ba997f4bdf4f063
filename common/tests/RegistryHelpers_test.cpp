#include "common/RegistryHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"

namespace {

class RegistryHelpersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_key.Create(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX", KEY_ALL_ACCESS), ERROR_SUCCESS);
    }
    void TearDown() override { plat::RegClearInjectedFailures(); }

    void Put(std::u16string_view name, DWORD type, std::vector<BYTE> data)
    {
        ASSERT_EQ(plat::RegSetValueEx(m_key, name, type, data.data(), static_cast<DWORD>(data.size())), 0);
    }

    testsupport::ScopedStateRoot m_root;
    plat::RegKey m_key;
};

TEST_F(RegistryHelpersTest, DwordAndBoolFallBackUnlessExactlyAFourByteDword)
{
    struct Case {
        const char* what;
        DWORD type;
        std::vector<BYTE> data;
        std::int32_t expected;
    } cases[] = {
        {"dword", REG_DWORD, {0x2A, 0, 0, 0}, 42},
        {"negative", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, -1},
        {"too long", REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}, 7},
        {"too short", REG_DWORD, {1, 0}, 7},
        {"text", REG_SZ, {'5', 0, 0, 0}, 7},
        {"binary of four bytes", REG_BINARY, {1, 0, 0, 0}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Put(u"Value", c.type, c.data);
        EXPECT_EQ(GetRegistryDWORD(m_key, u"Value", 7), c.expected);
    }
    EXPECT_EQ(GetRegistryDWORD(m_key, u"Missing", 7), 7);

    Put(u"Flag", REG_DWORD, {2, 0, 0, 0});
    EXPECT_TRUE(GetRegistryBool(m_key, u"Flag", false));
    Put(u"Flag", REG_DWORD, {0, 0, 0, 0});
    EXPECT_FALSE(GetRegistryBool(m_key, u"Flag", true));
    Put(u"Flag", REG_SZ, {'1', 0, 0, 0});
    EXPECT_TRUE(GetRegistryBool(m_key, u"Flag", true));
    EXPECT_FALSE(GetRegistryBool(m_key, u"Missing", false));
}

TEST_F(RegistryHelpersTest, TextStopsAtItsFirstNulAndNeverReadsPastItsData)
{
    struct Case {
        const char* what;
        DWORD type;
        std::vector<BYTE> data;
        std::u16string expected;
    } cases[] = {
        {"with NUL", REG_SZ, {'a', 0, 'b', 0, 0, 0}, u"ab"},
        {"without NUL", REG_SZ, {'a', 0, 'b', 0}, u"ab"},
        {"odd byte count", REG_SZ, {'a', 0, 'b'}, u"a"},
        {"inner NUL", REG_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0}, u"a"},
        {"empty", REG_SZ, {}, u""},
        {"expandable", REG_EXPAND_SZ, {'a', 0, 0, 0}, u"default"},
        {"dword", REG_DWORD, {1, 0, 0, 0}, u"default"},
        {"non-ASCII", REG_SZ, {0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}, u"\u00E9\U0001F600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Put(u"Text", c.type, c.data);
        EXPECT_EQ(GetRegistryWSTR(m_key, u"Text", u"default"), c.expected);
    }
    EXPECT_EQ(GetRegistryWSTR(m_key, u"Missing", u"default"), u"default");
}

TEST_F(RegistryHelpersTest, WritesStoreTheWindowsForms)
{
    SetRegistryDWORD(m_key, u"Port", -2);
    SetRegistryBool(m_key, u"On", true);
    SetRegistryWSTR(m_key, u"Dir", u"/opt/q");
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(plat::RegQueryValueBytes(m_key, u"Port", &type, &data), 0);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(data, (std::vector<BYTE>{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(GetRegistryDWORD(m_key, u"On", 0), 1);
    ASSERT_EQ(plat::RegQueryValueBytes(m_key, u"Dir", &type, &data), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data.size(), (6u + 1) * 2); // the NUL included
    EXPECT_EQ(GetRegistryWSTR(m_key, u"Dir", u""), u"/opt/q");
}

TEST_F(RegistryHelpersTest, FailedWritesRaiseWithTheWin32Code)
{
    testsupport::ScopedLogCapture log;
    struct Case {
        const char* what;
        std::function<void()> write;
        const char* call;
    } cases[] = {
        {"dword", [&] { SetRegistryDWORD(m_key, u"V", 1); }, "RegSetValueEx"},
        {"bool", [&] { SetRegistryBool(m_key, u"V", true); }, "RegSetValueEx"},
        {"text", [&] { SetRegistryWSTR(m_key, u"V", u"x"); }, "RegSetValueExW"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log->Clear();
        plat::RegInjectFailure(plat::RegOp::Set, ERROR_ACCESS_DENIED);
        try {
            c.write();
            ADD_FAILURE() << "no exception";
        } catch (const COSException& e) {
            EXPECT_EQ(e.GetCode(), static_cast<std::int32_t>(ERROR_ACCESS_DENIED));
        }
        EXPECT_TRUE(log->Contains(c.call));
        EXPECT_EQ(GetRegistryDWORD(m_key, u"V", -5), -5); // nothing written
    }

    plat::RegKey readOnly;
    ASSERT_EQ(readOnly.Open(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX", KEY_READ), 0);
    try {
        SetRegistryDWORD(readOnly, u"V", 1);
        ADD_FAILURE() << "no exception";
    } catch (const COSException& e) {
        EXPECT_EQ(e.GetCode(), static_cast<std::int32_t>(ERROR_ACCESS_DENIED));
    }
}

TEST_F(RegistryHelpersTest, OpenKestrovaQXRegistryKeyCreatesOrRaises)
{
    ASSERT_EQ(plat::RegDeleteTree(HKEY_LOCAL_MACHINE, u"Software\\Quorlan"), ERROR_SUCCESS);
    {
        plat::RegKey key = OpenKestrovaQXRegistryKey(KEY_ALL_ACCESS);
        EXPECT_EQ(plat::RegKeyPath(key), u"HKEY_LOCAL_MACHINE\\Software\\Quorlan\\KestrovaQX");
        SetRegistryDWORD(key, u"LogLevel", 3);
    }
    plat::RegKey again = OpenKestrovaQXRegistryKey(KEY_READ);
    EXPECT_EQ(GetRegistryDWORD(again, u"LogLevel", 0), 3);

    testsupport::ScopedLogCapture log;
    plat::RegInjectFailure(plat::RegOp::Create, ERROR_ACCESS_DENIED);
    EXPECT_THROW(OpenKestrovaQXRegistryKey(KEY_READ), COSException);
    EXPECT_TRUE(log->Contains("RegCreateKeyEx"));
}

TEST_F(RegistryHelpersTest, BinaryAndMultiStringValues)
{
    std::vector<BYTE> data(4);
    DWORD type = REG_NONE;
    DWORD size = 0;
    auto read = [&](std::u16string_view name) {
        size = 64;
        data.assign(64, 0xEE);
        EXPECT_EQ(plat::RegQueryValueEx(m_key, name, &type, data.data(), &size), ERROR_SUCCESS);
        data.resize(size);
    };

    SetRegistryWSTRList(m_key, u"List", {u"ab", u"c"});
    read(u"List");
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    EXPECT_EQ(data, (std::vector<BYTE>{'a', 0, 'b', 0, 0, 0, 'c', 0, 0, 0, 0, 0}));
    SetRegistryWSTRList(m_key, u"Empty", {});
    read(u"Empty");
    EXPECT_EQ(data, (std::vector<BYTE>{0, 0}));
    EXPECT_THROW(SetRegistryWSTRList(m_key, u"Bad", {std::u16string(u"a\0b", 3)}), CQuorlanException);

    CByteBuffer buffer;
    buffer.Allocate(3);
    EXPECT_EQ(buffer.Data()[0] + buffer.Data()[1] + buffer.Data()[2], 0);
    buffer.Data()[1] = 7;
    SetRegistryBinary(m_key, u"Blob", buffer);
    CByteBuffer back;
    back.Allocate(9);
    ASSERT_TRUE(GetRegistryBinary(m_key, u"Blob", back));
    ASSERT_EQ(back.Size(), 3u);
    EXPECT_EQ(back.Data()[1], 7);
    const std::uint8_t raw[] = {1, 2};
    SetRegistryBinary(m_key, u"Blob", raw, 0);
    ASSERT_TRUE(GetRegistryBinary(m_key, u"Blob", back));
    EXPECT_TRUE(back.Empty());
    EXPECT_THROW(SetRegistryBinary(m_key, u"Blob", nullptr, 2), CQuorlanException);

    testsupport::ScopedLogCapture log;
    back.Allocate(5);
    EXPECT_FALSE(GetRegistryBinary(m_key, u"Missing", back));
    EXPECT_TRUE(back.Empty());
    SetRegistryDWORD(m_key, u"Number", 5);
    EXPECT_THROW(GetRegistryBinary(m_key, u"Number", back), CQuorlanException);
    EXPECT_TRUE(log->Contains("The registry value at Number is not of type binary."));

    DeleteRegistryValue(m_key, u"Blob");
    EXPECT_FALSE(GetRegistryBinary(m_key, u"Blob", back));
    try {
        DeleteRegistryValue(m_key, u"Blob");
        ADD_FAILURE() << "deleting a missing value must raise";
    } catch (const COSException& e) {
        EXPECT_EQ(e.GetCode(), static_cast<std::int32_t>(ERROR_FILE_NOT_FOUND));
    }
}

} // namespace
