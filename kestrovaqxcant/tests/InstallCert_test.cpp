// CAInstallCert: certificates of a folder become lines of the trust file.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "kestrovaqxcant/CustomActions.h"
#include "platform/base/Text.h"
#include "platform/com/Unknown.h"
#include "platform/crypto/Certificate.h"
#include "platform/crypto/ScriptSignature.h"
#include "platform/crypto/ScriptSigner.h"
#include "platform/crypto/TrustedKeys.h"
#include "platform/registry/Registry.h"
#include "platform/stateroot/TempStateRoot.h"

namespace fs = std::filesystem;
using namespace kestrovaqxcant;
using plat::crypto::SigningKey;

namespace {

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const fs::path& path, const std::string& bytes, mode_t mode)
{
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}

std::string PemCertificate(const std::string& der)
{
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    X509_free(cert);
    return pem;
}

// A well-formed self-signed certificate whose key is RSA.
std::string RsaCertificate()
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("rsa"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    EXPECT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    unsigned char* out = nullptr;
    const int length = i2d_X509(cert, &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
    X509_free(cert);
    EVP_PKEY_free(key);
    return der;
}

// What the property holds: the certificate folder, nothing, or an empty text.
enum class CertData { Folder, NoProperty, EmptyProperty };

class InstallCertTest : public ::testing::Test {
public: // the cases of a table arrange the fixture's files
    InstallCertTest()
    {
        fs::create_directories(m_config);
        fs::create_directories(m_certs);
        ::chmod(m_certs.c_str(), 0755);
        plat::RegKey key;
        EXPECT_EQ(key.Create(HKEY_LOCAL_MACHINE, kServiceKey, KEY_ALL_ACCESS), ERROR_SUCCESS);
        const std::u16string dir = plat::Utf8ToUtf16(m_root.Path() + "/Data/");
        EXPECT_EQ(plat::RegSetValueEx(key, u"DataDir", REG_SZ, reinterpret_cast<const BYTE*>(dir.data()),
                                      static_cast<DWORD>(dir.size() * 2)),
                  ERROR_SUCCESS);
    }

    UINT Install(std::optional<std::string> data, std::string* output = nullptr)
    {
        InstallerSession session(std::move(data));
        const UINT result = CAInstallCert(session);
        if (output) *output = session.Output();
        return result;
    }
    UINT Install(std::string* output = nullptr) { return Install(m_certs.string(), output); }

    plat::testing::TempStateRoot m_root;
    const fs::path m_config = fs::path(m_root.Path()) / "Data" / "Config";
    const fs::path m_trustFile = m_config / "ScriptSigningKeys.txt";
    const fs::path m_certs = fs::path(m_root.Path()) / "install" / "certs";
};

TEST_F(InstallCertTest, EachCertificateIsTrustedOnceAndWhatWasThereStays)
{
    const SigningKey first = SigningKey::Generate();
    const SigningKey second = SigningKey::Generate();
    WriteText(m_certs / "first.cer", plat::crypto::SelfSignedCertificate(first), 0644);
    WriteText(m_certs / "second.CER", PemCertificate(plat::crypto::SelfSignedCertificate(second)), 0644);
    WriteText(m_certs / "notes.txt", "not a certificate", 0644);
    // The administrator's own lines, the last one without its line end.
    const std::string before =
        "# by hand\n" + plat::crypto::TrustFileLine(SigningKey::Generate().Public());
    WriteText(m_trustFile, before, 0644);

    std::string output;
    ASSERT_EQ(Install(m_certs.string() + "/", &output), ERROR_SUCCESS) << output;
    const std::string expected = before + "\n" + plat::crypto::TrustFileLine(first.Public()) + "\n" +
                                 plat::crypto::TrustFileLine(second.Public()) + "\n";
    EXPECT_EQ(ReadText(m_trustFile), expected);
    EXPECT_NE(output.find("Trusted key " + plat::crypto::KeyIdOf(first.Public())), std::string::npos) << output;

    // Again: "replace existing" leaves one line per key.
    ASSERT_EQ(Install(&output), ERROR_SUCCESS);
    EXPECT_EQ(ReadText(m_trustFile), expected);
    EXPECT_NE(output.find("Key " + plat::crypto::KeyIdOf(second.Public()) + " of " + (m_certs / "second.CER").string() +
                          " is trusted already"),
              std::string::npos)
        << output;
    struct stat st {};
    ASSERT_EQ(::stat(m_trustFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(InstallCertTest, AnInstalledKeySignsScriptsTheClientRuns)
{
    const SigningKey key = SigningKey::Generate();
    WriteText(m_certs / "signer.cer", plat::crypto::SelfSignedCertificate(key), 0644);
    ASSERT_EQ(Install(), ERROR_SUCCESS);

    std::u16string why;
    const auto signedText = plat::crypto::SignScriptText(key, u".js", u"WScript.Echo(1);\n", &why);
    ASSERT_TRUE(signedText) << plat::Utf16ToUtf8(why);
    CComPtr<IScriptSigner> signer;
    ASSERT_EQ(plat::crypto::CreateScriptSigner(m_trustFile.string(), signer.Receive()), S_OK);
    VARIANT_BOOL good = VARIANT_FALSE;
    ASSERT_EQ(signer->Verify(BSTR(u".js"), BSTR(plat::Utf8ToUtf16(*signedText)), VARIANT_FALSE, &good),
              S_OK);
    EXPECT_EQ(good, VARIANT_TRUE);
}

TEST_F(InstallCertTest, AFolderWithoutCertificatesGivesTheSearchsError)
{
    WriteText(m_certs / "readme.txt", "none here", 0644);
    EXPECT_EQ(Install(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Install((m_certs / "missing").string()), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(fs::exists(m_trustFile));
}

// Anything that could make an untrusted signer trusted, or that cannot be used,
// fails the installation and adds nothing, the good certificate beside it included.
TEST_F(InstallCertTest, RefusalsFailTheInstallationAndAddNothing)
{
    WriteText(m_certs / "good.cer", plat::crypto::SelfSignedCertificate(SigningKey::Generate()), 0644);
    const struct {
        const char* name;
        std::function<void(InstallCertTest&)> arrange;
        CertData data;
        const char* says;
    } cases[] = {
        {"no property", [](InstallCertTest&) {}, CertData::NoProperty, "CustomActionData is not set"},
        {"an empty property", [](InstallCertTest&) {}, CertData::EmptyProperty, "CustomActionData is not set"},
        {"a group-writable folder", [](InstallCertTest& t) { ::chmod(t.m_certs.c_str(), 0775); }, CertData::Folder,
         "refused"},
        {"a world-writable certificate",
         [](InstallCertTest& t) {
             WriteText(t.m_certs / "open.cer", plat::crypto::SelfSignedCertificate(SigningKey::Generate()), 0646);
         },
         CertData::Folder, "open.cer refused"},
        {"a certificate that is a link",
         [](InstallCertTest& t) { fs::create_symlink(t.m_certs / "good.cer", t.m_certs / "link.cer"); },
         CertData::Folder, "link.cer refused"},
        {"an RSA certificate", [](InstallCertTest& t) { WriteText(t.m_certs / "rsa.cer", RsaCertificate(), 0644); },
         CertData::Folder, "its key is not an Ed25519 key"},
        {"no certificate at all", [](InstallCertTest& t) { WriteText(t.m_certs / "junk.cer", "junk", 0644); },
         CertData::Folder, "not an X.509 certificate"},
        {"a trust file others may write",
         [](InstallCertTest& t) { WriteText(t.m_trustFile, "# keys\n", 0666); }, CertData::Folder, "cannot be used"},
        {"no configuration folder", [](InstallCertTest& t) { fs::remove_all(t.m_config); }, CertData::Folder,
         "its folder does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(m_config);
        WriteText(m_trustFile, "# keys\n", 0644);
        c.arrange(*this);
        const std::string before = fs::exists(m_trustFile) ? ReadText(m_trustFile) : "(none)";
        std::string output;
        std::optional<std::string> data;
        if (c.data == CertData::Folder) data = m_certs.string();
        if (c.data == CertData::EmptyProperty) data = "";
        EXPECT_EQ(Install(data, &output), ERROR_INSTALL_FAILURE);
        EXPECT_NE(output.find(c.says), std::string::npos) << output;
        EXPECT_EQ(fs::exists(m_trustFile) ? ReadText(m_trustFile) : "(none)", before);
        // Back to the one good certificate in a sound folder.
        ::chmod(m_certs.c_str(), 0755);
        for (const char* name : {"open.cer", "link.cer", "rsa.cer", "junk.cer"}) fs::remove(m_certs / name);
    }
}

} // namespace
