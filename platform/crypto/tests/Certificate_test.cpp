#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "platform/crypto/Certificate.h"

using namespace plat::crypto;

namespace {

std::string PemOf(const std::string& der)
{
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_TRUE(cert && bio && PEM_write_bio_X509(bio, cert) == 1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    X509_free(cert);
    return pem;
}

TEST(Certificate, TheKeyOfASelfSignedCertificateComesBackFromDerAndPem)
{
    const SigningKey key = SigningKey::Generate();
    const std::string der = SelfSignedCertificate(key);
    // Another reader of X.509 sees a self-signed certificate that its own key verifies.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);
    EXPECT_EQ(X509_check_issued(cert, cert), X509_V_OK);
    X509_free(cert);

    for (const std::string& form : {der, PemOf(der), "\n" + PemOf(der)}) {
        std::string why;
        const auto found = Ed25519KeyOfCertificate(form, &why);
        ASSERT_TRUE(found) << why;
        EXPECT_EQ(*found, key.Public());
    }
    EXPECT_NE(SelfSignedCertificate(key), der) << "each certificate has its own serial";
}

TEST(Certificate, AnythingButOneWholeCertificateIsRefused)
{
    const std::string der = SelfSignedCertificate(SigningKey::Generate());
    const std::string pem = PemOf(der);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"text", "not a certificate\n"},
        {"truncated DER", der.substr(0, der.size() - 1)},
        {"DER with a byte after it", der + '\0'},
        {"PEM with a damaged body", pem.substr(0, 40) + "!!" + pem.substr(42)},
        {"a private key", SigningKey::Generate().Pem()},
        {"over the size cap", std::string(kMaxCertificateBytes + 1, 'A')},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_FALSE(Ed25519KeyOfCertificate(c.bytes, &why)) << c.name;
        EXPECT_EQ(why, "it is not an X.509 certificate") << c.name;
    }
}

} // namespace
