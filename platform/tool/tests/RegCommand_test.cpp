#include "platform/tool/RegCommand.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/Text.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/tool/tests/CommandResult.h"

namespace {

using tooltest::Result;

Result Reg(std::vector<std::string> args)
{
    std::ostringstream out, err;
    int status = plat::tool::RunRegCommand(args, out, err);
    return {status, out.str(), err.str()};
}

class RegCommandTest : public ::testing::Test {
protected:
    plat::testing::TempStateRoot m_root;
};

TEST_F(RegCommandTest, AddThenQueryEveryType)
{
    const std::string key = "HKLM\\Software\\Quorlan\\KestrovaQX";
    struct Case {
        const char* name;
        const char* type;
        const char* data;
        std::vector<BYTE> stored;
        const char* shown;
    } cases[] = {
        {"InstallDir", "REG_SZ", "/opt/k", {'/', 0, 'o', 0, 'p', 0, 't', 0, '/', 0, 'k', 0, 0, 0}, "/opt/k"},
        {"Path", "reg_expand_sz", "%X%", {'%', 0, 'X', 0, '%', 0, 0, 0}, "%X%"},
        {"List", "REG_MULTI_SZ", "a\\0b", {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}, "a\\0b"},
        {"ListenPort", "REG_DWORD", "0x1389", {0x89, 0x13, 0, 0}, "0x1389"},
        {"Big", "REG_QWORD", "4294967296", {0, 0, 0, 0, 1, 0, 0, 0}, "0x100000000"},
        {"Blob", "REG_BINARY", "00ff10", {0x00, 0xFF, 0x10}, "00FF10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result add = Reg({"add", key, "/v", c.name, "/t", c.type, "/d", c.data, "/f"});
        ASSERT_EQ(add.status, 0) << add.err;

        plat::RegKey k;
        ASSERT_EQ(k.Open(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX", KEY_READ), 0);
        std::vector<BYTE> data;
        ASSERT_EQ(plat::RegQueryValueBytes(k, plat::Utf8ToUtf16(c.name), nullptr, &data), 0);
        EXPECT_EQ(data, c.stored);

        Result q = Reg({"query", "hkey_local_machine\\software\\quorlan\\kestrovaqx", "-v", c.name});
        ASSERT_EQ(q.status, 0) << q.err;
        EXPECT_NE(q.out.find("HKEY_LOCAL_MACHINE\\Software\\Quorlan\\KestrovaQX\n"), std::string::npos) << q.out;
        EXPECT_NE(q.out.find(std::string("    ") + c.name + "    "), std::string::npos) << q.out;
        EXPECT_NE(q.out.find(std::string("    ") + c.shown + "\n"), std::string::npos) << q.out;
    }
    Result all = Reg({"query", "HKLM\\Software", "/s"});
    ASSERT_EQ(all.status, 0);
    EXPECT_NE(all.out.find("ListenPort    REG_DWORD    0x1389"), std::string::npos) << all.out;
}

TEST_F(RegCommandTest, DeleteValuesAndKeys)
{
    ASSERT_EQ(Reg({"add", "HKLM\\Software\\T\\Sub", "/v", "A", "/d", "x"}).status, 0);
    ASSERT_EQ(Reg({"add", "HKLM\\Software\\T", "/ve", "/d", "default"}).status, 0);
    ASSERT_EQ(Reg({"add", "HKLM\\Software\\T", "/v", "B", "/t", "REG_DWORD", "/d", "7"}).status, 0);

    EXPECT_NE(Reg({"query", "HKLM\\Software\\T"}).out.find("(Default)    REG_SZ    default"), std::string::npos);
    EXPECT_EQ(Reg({"delete", "HKLM\\Software\\T", "/v", "b", "/f"}).status, 0);
    Result gone = Reg({"query", "HKLM\\Software\\T", "/v", "B"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("(2)"), std::string::npos) << gone.err;

    EXPECT_EQ(Reg({"delete", "HKLM\\Software\\T", "/va"}).status, 0);
    EXPECT_EQ(Reg({"query", "HKLM\\Software\\T", "/ve"}).status, 1);
    EXPECT_EQ(Reg({"delete", "HKLM\\Software\\T", "/f"}).status, 0);
    EXPECT_EQ(Reg({"query", "HKLM\\Software\\T\\Sub"}).status, 1);
}

TEST_F(RegCommandTest, MalformedCommandLinesChangeNothing)
{
    const std::vector<std::vector<std::string>> bad = {
        {"add"},
        {"frob", "HKLM\\Software"},
        {"add", "HKXX\\Software", "/v", "A"},
        {"add", "HKLM\\Software\\Bad", "/v", "A", "/t", "REG_DWORD", "/d", "4294967296"},
        {"add", "HKLM\\Software\\Bad", "/v", "A", "/t", "REG_DWORD", "/d", "-1"},
        {"add", "HKLM\\Software\\Bad", "/v", "A", "/t", "REG_BINARY", "/d", "abc"},
        {"add", "HKLM\\Software\\Bad", "/v", "A", "/t", "REG_WHAT"},
        {"add", "HKLM\\Software\\Bad", "/d", "x"},
        {"delete", "HKLM"},
        {"query", "HKLM\\Software", "/x"},
    };
    for (const auto& args : bad) EXPECT_EQ(Reg(args).status, 2) << args.size() << " " << args[0];
    plat::RegKey k;
    EXPECT_EQ(k.Open(HKEY_LOCAL_MACHINE, u"Software\\Bad", KEY_READ), ERROR_FILE_NOT_FOUND);
}

} // namespace
