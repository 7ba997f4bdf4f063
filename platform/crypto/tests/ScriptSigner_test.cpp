#include "platform/crypto/ScriptSigner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/base/Text.h"
#include "platform/com/Apartment.h"
#include "platform/com/ErrorInfo.h"
#include "platform/crypto/ScriptSignature.h"
#include "platform/files/testsupport/HostileFiles.h"
#include "platform/stateroot/TempStateRoot.h"

namespace {

namespace fs = std::filesystem;
using plat::Utf16ToUtf8;
using plat::Utf8ToUtf16;
using plat::crypto::SigningKey;

// The description the failed call left in the thread's error information.
std::string ErrorText()
{
    CComPtr<IErrorInfo> info;
    BSTR description;
    if (plat::GetErrorInfo(0, info.Receive()) == S_OK) info->GetDescription(&description);
    return Utf16ToUtf8(description.View());
}

class ScriptSignerTest : public ::testing::Test {
protected:
    ScriptSignerTest()
    {
        fs::create_directories(m_configDir);
        ::chmod(m_configDir.c_str(), 0700);
    }

    void WriteTrustFile(const std::string& text, mode_t mode = 0600) const
    {
        fs::remove_all(m_trustFile);
        std::ofstream(m_trustFile, std::ios::binary) << text;
        ::chmod(m_trustFile.c_str(), mode);
    }
    std::u16string Sign(const SigningKey& key, std::u16string_view text) const
    {
        return Utf8ToUtf16(*plat::crypto::SignScriptText(key, u".vbs", text, nullptr));
    }
    // VARIANT_TRUE / VARIANT_FALSE, and the reason of a refusal.
    static std::pair<VARIANT_BOOL, std::string> Verify(IScriptSigner* signer, std::u16string_view text)
    {
        VARIANT_BOOL good = 1;
        EXPECT_EQ(signer->Verify(BSTR(u".vbs"), BSTR(text), VARIANT_FALSE, &good), S_OK);
        BSTR reason;
        EXPECT_EQ(signer->GetRefusalReason(&reason), S_OK);
        return {good, Utf16ToUtf8(reason.View())};
    }

    plat::testing::TempStateRoot m_root;
    const std::string m_configDir = m_root.Path() + "/Data/Config";
    const std::string m_trustFile = m_configDir + "/" + plat::crypto::kTrustFileName;
    const SigningKey m_key = SigningKey::Generate();
    const std::u16string m_script = Sign(m_key, u"WScript.Echo \"hello\"\n");
};

TEST_F(ScriptSignerTest, VerifiesAgainstTheFileAsItWasAtCreation)
{
    WriteTrustFile("# deployment keys\n" + plat::crypto::TrustFileLine(m_key.Public()) + "\n");
    CComPtr<IScriptSigner> signer;
    ASSERT_EQ(plat::crypto::CreateScriptSigner(m_trustFile, signer.Receive()), S_OK);
    EXPECT_EQ(Verify(signer.Get(), m_script), std::make_pair(VARIANT_TRUE, std::string()));
    const auto [good, reason] = Verify(signer.Get(), m_script + u"WScript.Quit\n");
    EXPECT_EQ(good, VARIANT_FALSE);
    EXPECT_NE(reason.find("text after the signature block"), std::string::npos) << reason;
    EXPECT_EQ(Verify(signer.Get(), m_script).second, ""); // a good answer clears the reason
    EXPECT_EQ(signer->Verify(BSTR(u".vbs"), BSTR(m_script), VARIANT_TRUE, nullptr), E_POINTER);

    // The key leaves the file: the next signer refuses, the one made before keeps its keys.
    WriteTrustFile(plat::crypto::TrustFileLine(SigningKey::Generate().Public()) + "\n");
    CComPtr<IScriptSigner> next;
    ASSERT_EQ(plat::crypto::CreateScriptSigner(m_trustFile, next.Receive()), S_OK);
    EXPECT_NE(Verify(next.Get(), m_script).second.find("unknown key"), std::string::npos);
    EXPECT_EQ(Verify(signer.Get(), m_script).first, VARIANT_TRUE);

    // The file goes: no signer at all.
    fs::remove(m_trustFile);
    CComPtr<IScriptSigner> none;
    EXPECT_EQ(plat::crypto::CreateScriptSigner(m_trustFile, none.Receive()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(none);
    const std::string text = ErrorText();
    EXPECT_NE(text.find(m_trustFile), std::string::npos) << text;
    EXPECT_NE(text.find("it does not exist"), std::string::npos) << text;
}

TEST_F(ScriptSignerTest, AnUnsafeTrustFileMakesNoSigner)
{
    const plat::testing::HostileFiles hostile;
    const std::string line = plat::crypto::TrustFileLine(m_key.Public()) + "\n";
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        std::function<bool()> make; // false: cannot be made here (needs root)
        DWORD error;
        const char* reason;
    } cases[] = {
        {"missing", [&] { return true; }, ERROR_FILE_NOT_FOUND, "does not exist"},
        {"missing folder", [&] { return fs::remove_all(m_configDir) > 0; }, ERROR_PATH_NOT_FOUND,
         "folder does not exist"},
        {"group-writable", [&] { WriteTrustFile(line, 0620); return true; }, ERROR_ACCESS_DENIED,
         "writable by group or others"},
        {"other-writable", [&] { WriteTrustFile(line, 0602); return true; }, ERROR_ACCESS_DENIED,
         "writable by group or others"},
        {"in a group-writable folder",
         [&] {
             WriteTrustFile(line);
             return ::chmod(m_configDir.c_str(), 0770) == 0;
         },
         ERROR_ACCESS_DENIED, "folder is writable"},
        {"a symbolic link to a good file",
         [&] {
             hostile.Put(m_trustFile, plat::testing::Hostile::LinkToFile);
             std::ofstream(hostile.Target(), std::ios::binary) << line;
             return true;
         },
         ERROR_ACCESS_DENIED, "symbolic link"},
        {"a folder", [&] { hostile.Put(m_trustFile, plat::testing::Hostile::Folder); return true; },
         ERROR_ACCESS_DENIED, "not a regular file"},
        {"a FIFO", [&] { hostile.Put(m_trustFile, plat::testing::Hostile::Fifo); return true; }, ERROR_ACCESS_DENIED,
         "not a regular file"},
        {"over 1 MiB",
         [&] {
             hostile.Put(m_trustFile, plat::testing::Hostile::OverCap, plat::crypto::kMaxTrustFileBytes);
             return true;
         },
         ERROR_FILE_TOO_LARGE, "larger than 1 MiB"},
        {"owned by another user",
         [&] {
             WriteTrustFile(line);
             return root && ::chown(m_trustFile.c_str(), 4242, 4242) == 0;
         },
         ERROR_ACCESS_DENIED, "not owned by root or by the service's user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_configDir);
        fs::create_directories(m_configDir);
        ::chmod(m_configDir.c_str(), 0700);
        if (!c.make()) {
            std::printf("skipped (needs root): %s\n", c.name);
            continue;
        }
        CComPtr<IScriptSigner> signer;
        EXPECT_EQ(plat::crypto::CreateScriptSigner(m_trustFile, signer.Receive()), HRESULT_FROM_WIN32(c.error));
        EXPECT_FALSE(signer);
        const std::string text = ErrorText();
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
    // Exactly at the cap it is read.
    fs::remove_all(m_configDir);
    fs::create_directories(m_configDir);
    ::chmod(m_configDir.c_str(), 0700);
    WriteTrustFile(line + std::string(plat::crypto::kMaxTrustFileBytes - line.size(), '\n'));
    CComPtr<IScriptSigner> signer;
    ASSERT_EQ(plat::crypto::CreateScriptSigner(m_trustFile, signer.Receive()), S_OK);
    EXPECT_EQ(Verify(signer.Get(), m_script).first, VARIANT_TRUE);
}

TEST_F(ScriptSignerTest, TheRegisteredClassReadsTheFileAtEachCreation)
{
    ASSERT_TRUE(SUCCEEDED(plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    std::vector<plat::crypto::SkippedKeyLine> skipped;
    DWORD cookie = 0;
    ASSERT_EQ(plat::crypto::RegisterScriptSignerClass(
                  m_trustFile, [&](const plat::crypto::SkippedKeyLine& line) { skipped.push_back(line); }, &cookie),
              S_OK);

    WriteTrustFile("not a key\n" + plat::crypto::TrustFileLine(m_key.Public()) + "\n");
    CComPtr<IScriptSigner> signer;
    ASSERT_EQ(plat::CoCreateInstance(CLSID_ScriptSigner, CLSCTX_ALL, signer), S_OK);
    EXPECT_EQ(Verify(signer.Get(), m_script).first, VARIANT_TRUE);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].line, 1u);

    WriteTrustFile(plat::crypto::TrustFileLine(m_key.Public()) + "\n", 0666);
    CComPtr<IScriptSigner> refused;
    EXPECT_EQ(plat::CoCreateInstance(CLSID_ScriptSigner, CLSCTX_ALL, refused), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(refused);
    EXPECT_NE(ErrorText().find("writable by group or others"), std::string::npos);
    EXPECT_EQ(skipped.size(), 1u);

    EXPECT_EQ(plat::CoRevokeClass(cookie), S_OK);
    EXPECT_EQ(plat::CoCreateInstance(CLSID_ScriptSigner, CLSCTX_ALL, refused), REGDB_E_CLASSNOTREG);
    plat::CoUninitialize();
}

} // namespace
