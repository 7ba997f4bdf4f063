#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/testsupport/ChildProcess.h"
#include "common/testsupport/StateRoot.h"
#include "common/testsupport/XvfbServer.h"
#include "platform/base/Text.h"
#include "platform/registry/Registry.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;

const std::u16string kClsid = u"{5F0C3E2A-7B41-4C8D-9E16-2A3B4C5D6E7F}";
const std::u16string kOther = u"{5F0C3E2A-7B41-4C8D-9E16-2A3B4C5D6E70}";
const std::u16string kGroupWritable = u"{5F0C3E2A-7B41-4C8D-9E16-2A3B4C5D6E71}";
const std::u16string kMissing = u"{5F0C3E2A-7B41-4C8D-9E16-2A3B4C5D6E72}";
constexpr char16_t kHandlers[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Controls Folder\\Power\\shellex\\PropertySheetHandlers\\";
constexpr char16_t kApproved[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

void SetSz(HKEY root, const std::u16string& key, const std::u16string& name, const std::u16string& text)
{
    plat::RegKey k;
    ASSERT_EQ(k.Create(root, key, KEY_ALL_ACCESS), ERROR_SUCCESS);
    std::u16string bytes = text + u'\0';
    ASSERT_EQ(plat::RegSetValueEx(k, name, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                                  static_cast<DWORD>(bytes.size() * 2)),
              ERROR_SUCCESS);
}

// A handler key, its class (approved or not) and its library.
void AddHandler(const std::u16string& name, const std::u16string& clsid, bool approved, const std::string& library)
{
    SetSz(HKEY_LOCAL_MACHINE, kHandlers + name, u"", clsid);
    if (approved) SetSz(HKEY_LOCAL_MACHINE, kApproved, clsid, u"test");
    SetSz(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\" + clsid + u"\\InProcServer32", u"",
          plat::Utf8ToUtf16(library));
}

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class PowerSheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string problem = m_gui.Problem(); !problem.empty()) GTEST_SKIP() << problem;
    }

    testsupport::ScopedStateRoot m_root;
    testsupport::GuiEnvironment m_gui;
};

TEST_F(PowerSheetTest, OnlyAnApprovedTrustedHandlerGetsATabAndApplyReachesItOnce)
{
    const std::string folder = m_root.Join("handlers");
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    const std::string trusted = folder + "/handler.so", writable = folder + "/writable.so";
    fs::copy_file(KPOWERCPL_TESTHANDLER, trusted);
    fs::copy_file(KPOWERCPL_TESTHANDLER, writable);
    ::chmod(trusted.c_str(), 0755);
    ::chmod(writable.c_str(), 0775);
    AddHandler(u"Trusted", kClsid, true, trusted);
    AddHandler(u"Unapproved", kOther, false, trusted);
    AddHandler(u"GroupWritable", kGroupWritable, true, writable);
    AddHandler(u"Missing", kMissing, true, folder + "/missing.so");

    ChildProcess sheet(KPOWERCPL, {KPOWERCPL, "--dump-widgets", "--apply"}, m_gui.Environment());
    ASSERT_TRUE(sheet.Started());
    ASSERT_EQ(sheet.Wait(), 0) << sheet.Errors();
    const std::string& out = sheet.Output();
    EXPECT_EQ(Count(out, "Label id=test text=\"Test page\""), 1u) << out;
    EXPECT_EQ(Count(out, "notify SETACTIVE"), 1u) << out;
    EXPECT_EQ(Count(out, "notify APPLY"), 1u) << out;
    EXPECT_NE(out.find("Button id=12321 text=\"Apply\" sensitive=0"), std::string::npos) << out;
    // Closed without OK: the page hears of it, and the library may go.
    EXPECT_EQ(Count(out, "notify RESET"), 1u) << out;
    EXPECT_NE(out.find("unload yes"), std::string::npos) << out;

    const std::string& err = sheet.Errors();
    EXPECT_NE(err.find("Unapproved is not loaded: its class " + plat::Utf16ToUtf8(kOther) + " is not approved"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("GroupWritable is not loaded: " + writable + " is not trusted"), std::string::npos) << err;
    EXPECT_NE(err.find("Missing is not loaded: " + folder + "/missing.so is not trusted"), std::string::npos) << err;
}

TEST_F(PowerSheetTest, ASheetWithoutHandlersIsEmpty)
{
    ChildProcess sheet(KPOWERCPL, {KPOWERCPL, "--dump-widgets"}, m_gui.Environment());
    ASSERT_TRUE(sheet.Started());
    ASSERT_EQ(sheet.Wait(), 0) << sheet.Errors();
    EXPECT_EQ(sheet.Output().find("notify"), std::string::npos);
    EXPECT_NE(sheet.Output().find("Notebook id=notebook"), std::string::npos) << sheet.Output();
}

} // namespace
