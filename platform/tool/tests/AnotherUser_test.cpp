// kplat run by a user other than the machine's owner changes nothing: every
// command that would write answers "Access is denied." and exits 1. The commands
// run as uid 65534 through RunAsUid, in a state root root prepared.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/base/OtherProcessTest.h"
#include "platform/base/WinError.h"
#include "platform/crypto/ScriptSignature.h"
#include "platform/crypto/TrustedKeys.h"
#include "platform/files/AtomicWrite.h"
#include "platform/files/CheckedFile.h"
#include "platform/files/TrustedFile.h"
#include "platform/identity/ConsoleSession.h"
#include "platform/power/PowerStatusFile.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/StateRoot.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/tool/PowerCommand.h"
#include "platform/tool/RegCommand.h"
#include "platform/tool/ScriptCommand.h"
#include "platform/tool/SessionCommand.h"

namespace {

using Command = int (*)(const std::vector<std::string>&, std::ostream&, std::ostream&);

struct Case {
    Command command;
    std::vector<std::string> args;
};

const Case kWrites[] = {
    {plat::tool::RunRegCommand, {"add", "HKLM\\Software\\Quorlan\\KestrovaQX", "/v", "X", "/d", "y"}},
    {plat::tool::RunRegCommand, {"delete", "HKLM\\Software\\Quorlan", "/f"}},
    {plat::tool::RunPowerCommand, {"ac", "offline"}},
    {plat::tool::RunSessionCommand, {"logon", "x"}},
};

TEST(KplatAsNobody, DISABLED_IsRefused)
{
    for (const Case& c : kWrites) {
        std::ostringstream out, err;
        EXPECT_EQ(c.command(c.args, out, err), 1) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(err.str(), "ERROR: Access is denied. (5)\n") << c.args[0] << " " << c.args[1];
    }
    // Reading is another matter.
    std::ostringstream out, err;
    EXPECT_EQ(plat::tool::RunRegCommand({"query", "HKLM\\Software\\Quorlan"}, out, err), 0) << err.str();
}

TEST(KplatAnotherUser, ChangesNothing)
{
    plat::testing::TempStateRoot root;
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    std::ostringstream out, err;
    ASSERT_EQ(plat::tool::RunRegCommand({"add", "HKLM\\Software\\Quorlan", "/v", "Kept", "/d", "1"}, out, err), 0);
    ASSERT_EQ(plat::tool::RunPowerCommand({"ac", "online"}, out, err), 0) << err.str();
    ASSERT_EQ(plat::tool::RunSessionCommand({"logon", "root"}, out, err), 0) << err.str();
    std::optional<plat::PowerStatusOverride> before;
    ASSERT_EQ(plat::ReadPowerStatusFile(&before), ERROR_SUCCESS);

    EXPECT_EQ(plat::testing::RunAsUid(65534, "KplatAsNobody.DISABLED_IsRefused"), 0);

    plat::RegKey key;
    EXPECT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"Software\\Quorlan\\KestrovaQX", KEY_READ), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"Software\\Quorlan", KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(plat::RegQueryValueEx(key, u"Kept", nullptr, nullptr, nullptr), ERROR_SUCCESS);
    std::optional<plat::PowerStatusOverride> after;
    ASSERT_EQ(plat::ReadPowerStatusFile(&after), ERROR_SUCCESS);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->status.ACLineStatus, before->status.ACLineStatus);
    std::optional<plat::sec::SimulatedConsole> console;
    ASSERT_EQ(plat::sec::ReadSimulatedConsole(&console), ERROR_SUCCESS);
    ASSERT_TRUE(console);
    EXPECT_EQ(console->userName, u"root");
}

// The configuration a session's programs run scripts from, as root keeps it.
constexpr char kConfig[] = "Data/Config";
constexpr char kScripts[] = "Data/Config/Scripts";
constexpr char kHashedName[] = "3f786850e387550fdab836ed7e6dc881de23001b";

TEST(KplatAsNobody, DISABLED_TrustsReadsAndVerifiesButWritesNothing)
{
    const std::string trust = plat::StatePath(std::string(kConfig) + "/" + plat::crypto::kTrustFileName);
    EXPECT_TRUE(plat::files::TrustedFile::Open(trust).Trusted());
    std::ostringstream out, err;
    EXPECT_EQ(plat::tool::RunScriptCommand({"verify", trust, plat::StatePath(std::string(kScripts) + "/check.js")},
                                           out, err),
              0)
        << err.str();
    plat::files::CheckedFile script =
        plat::files::CheckedFile::OpenForRead(plat::StatePath(std::string(kScripts) + "/" + kHashedName), 1 << 20);
    std::string text;
    ASSERT_TRUE(script.Ok());
    EXPECT_EQ(script.ReadAll(text), ERROR_SUCCESS);
    EXPECT_EQ(text, "WScript.Echo 1\n");
    for (const char* folder : {kScripts, kConfig}) {
        EXPECT_EQ(plat::files::WriteAtomically(plat::StatePath(std::string(folder) + "/planted"), "x", 0644),
                  ERROR_ACCESS_DENIED)
            << folder;
    }
}

TEST(KplatAnotherUser, TrustsReadsAndVerifiesRootsScriptsButWritesNothing)
{
    plat::testing::TempStateRoot root;
    if (auto why = plat::testing::CannotRunAsUid(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(plat::EnsureStateFolder(kScripts), ERROR_SUCCESS);
    const plat::crypto::SigningKey key = plat::crypto::SigningKey::Generate();
    ASSERT_EQ(plat::files::WriteAtomically(plat::StatePath(std::string(kConfig) + "/" + plat::crypto::kTrustFileName),
                                           plat::crypto::TrustFileLine(key.Public()) + "\n", 0644),
              ERROR_SUCCESS);
    std::u16string why;
    const auto signedScript = plat::crypto::SignScriptText(key, u".js", u"WScript.Echo(1);\n", &why);
    ASSERT_TRUE(signedScript);
    ASSERT_EQ(plat::files::WriteAtomically(plat::StatePath(std::string(kScripts) + "/check.js"), *signedScript, 0644),
              ERROR_SUCCESS);
    ASSERT_EQ(plat::files::WriteAtomically(plat::StatePath(std::string(kScripts) + "/" + kHashedName),
                                           "WScript.Echo 1\n", 0644),
              ERROR_SUCCESS);

    EXPECT_EQ(plat::testing::RunAsUid(65534, "KplatAsNobody.DISABLED_TrustsReadsAndVerifiesButWritesNothing"), 0);
    EXPECT_NE(::access(plat::StatePath(std::string(kScripts) + "/planted").c_str(), F_OK), 0);
    EXPECT_NE(::access(plat::StatePath(std::string(kConfig) + "/planted").c_str(), F_OK), 0);
}

} // namespace
