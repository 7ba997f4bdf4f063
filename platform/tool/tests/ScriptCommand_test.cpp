#include "platform/tool/ScriptCommand.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/crypto/Certificate.h"
#include "platform/crypto/Ed25519.h"
#include "platform/stateroot/TempStateRoot.h"
#include "platform/tool/tests/CommandResult.h"

namespace {

namespace fs = std::filesystem;

using tooltest::Result;

Result Script(std::vector<std::string> args)
{
    std::ostringstream out, err;
    const int status = plat::tool::RunScriptCommand(args, out, err);
    return {status, out.str(), err.str()};
}

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Write(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ScriptCommand, KeygenSignAndVerifyRoundTrip)
{
    plat::testing::TempStateRoot root;
    const std::string key = root.Path() + "/signing.pem";
    const std::string trust = root.Path() + "/ScriptSigningKeys.txt";
    const std::string script = root.Path() + "/Logon.vbs";

    const Result keygen = Script({"keygen", key});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    EXPECT_TRUE(std::regex_match(keygen.out, std::regex("[0-9a-f]{16} [A-Za-z0-9+/]{43}=\n"))) << keygen.out;
    EXPECT_EQ(ModeOf(key), 0600u);
    const std::string pem = Read(key);
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    const Result again = Script({"keygen", key});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(Read(key), pem);
    Write(trust, "# test keys\n" + keygen.out, 0600);

    Write(script, "WScript.Echo \"one\"\r\nWScript.Echo \"two\"\r\n", 0640);
    const Result sign = Script({"sign", key, script});
    ASSERT_EQ(sign.status, 0) << sign.err;
    EXPECT_NE(sign.out.find(keygen.out.substr(0, 16)), std::string::npos) << sign.out;
    EXPECT_EQ(ModeOf(script), 0640u);
    const std::string signedText = Read(script);
    EXPECT_EQ(signedText.rfind("WScript.Echo \"one\"\nWScript.Echo \"two\"\n' -----BEGIN SCRIPT SIGNATURE-----\n", 0), 0u)
        << signedText;
    const Result verify = Script({"verify", trust, script});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_EQ(verify.err, "");

    // Signing again replaces the block.
    ASSERT_EQ(Script({"sign", key, script}).status, 0);
    EXPECT_EQ(Read(script), signedText);

    // Refusals: a changed script, a key that is not trusted, an unsafe trust file.
    Write(script, signedText + "WScript.Quit\n", 0640);
    Result bad = Script({"verify", trust, script});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("text after the signature block"), std::string::npos) << bad.err;
    Write(script, signedText, 0640);
    Write(trust, "garbage\n", 0600);
    bad = Script({"verify", trust, script});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find(trust + " line 1 skipped"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("unknown key"), std::string::npos) << bad.err;
    Write(trust, keygen.out, 0666);
    bad = Script({"verify", trust, script});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("writable by group or others (0x80070005)"), std::string::npos) << bad.err;
}

TEST(ScriptCommand, CertWritesACertificateOfTheKeyReadableByAll)
{
    plat::testing::TempStateRoot root;
    const std::string key = root.Path() + "/signing.pem";
    const Result keygen = Script({"keygen", key});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    const std::string cert = root.Path() + "/signing.cer";
    const Result made = Script({"cert", key, cert});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "Wrote " + cert + " for key " + keygen.out.substr(0, 16) + "\n");
    EXPECT_EQ(ModeOf(cert), 0644u);
    std::string why;
    const auto found = plat::crypto::Ed25519KeyOfCertificate(Read(cert), &why);
    ASSERT_TRUE(found) << why;
    EXPECT_EQ(plat::crypto::TrustFileLine(*found) + "\n", keygen.out);

    // What stands in the certificate's place and is no plain file is left alone.
    const std::string link = root.Path() + "/link.cer";
    fs::create_symlink(root.Path() + "/elsewhere", link);
    const Result refused = Script({"cert", key, link});
    EXPECT_EQ(refused.status, 1);
    EXPECT_FALSE(fs::exists(root.Path() + "/elsewhere"));
    EXPECT_EQ(Script({"cert", root.Path() + "/missing.pem", cert}).status, 1);
}

TEST(ScriptCommand, RefusesWhatItCannotSign)
{
    plat::testing::TempStateRoot root;
    const std::string key = root.Path() + "/signing.pem";
    ASSERT_EQ(Script({"keygen", key}).status, 0);
    const std::string notes = root.Path() + "/notes.txt";
    Write(notes, "hello\n", 0600);
    const std::string noKey = root.Path() + "/nokey.pem";
    Write(noKey, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 0600);
    const std::string script = root.Path() + "/a.js";
    Write(script, "WScript.Echo(1);\n", 0600);

    const struct {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"sign", key, notes}, "does not end in .vbs or .js"},
        {{"sign", noKey, script}, "not an unencrypted PEM private key"},
        {{"sign", root.Path() + "/missing.pem", script}, "cannot read"},
        {{"sign", key, root.Path() + "/missing.js"}, "cannot read"},
        {{"verify", root.Path() + "/missing.txt", script}, "does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        const Result r = Script(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
    EXPECT_EQ(Read(notes), "hello\n");
    EXPECT_EQ(Read(script), "WScript.Echo(1);\n");
}

TEST(ScriptCommand, MalformedCommandLinesAreRejected)
{
    plat::testing::TempStateRoot root;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"keygen"}, {"keygen", "a.pem", "b.pem"}, {"sign", "a.pem"}, {"sign", "a.pem", "b.vbs", "c"},
             {"verify", "keys.txt"}, {"verify", "", "b.vbs"}, {"keygen", ""}, {"cert", "a.pem"}, {"cert", "a.pem", ""},
             {"frob", "a", "b"}}) {
        SCOPED_TRACE(args.empty() ? std::string("(none)") : args[0] + " " + std::to_string(args.size()));
        const Result r = Script(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("usage: kplat script"), std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(root.Path()));
}

} // namespace
