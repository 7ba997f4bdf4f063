#include "platform/crypto/Certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace plat::crypto {
namespace {

struct Free {
    void operator()(X509* p) const noexcept { X509_free(p); }
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
    void operator()(BIO* p) const noexcept { BIO_free(p); }
    void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};
using CertPtr = std::unique_ptr<X509, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;
using BnPtr = std::unique_ptr<BIGNUM, Free>;

// libcrypto's per-thread error queue is left as it was found.
struct ClearCertificateErrors {
    ~ClearCertificateErrors() { ERR_clear_error(); }
};

int RefusePassword(char*, int, int, void*) { return -1; }

CertPtr ParseCertificate(std::string_view bytes)
{
    static constexpr std::string_view kPemStart = "-----BEGIN CERTIFICATE-----";
    const std::size_t start = bytes.find_first_not_of(" \t\r\n");
    if (start != std::string_view::npos && bytes.substr(start, kPemStart.size()) == kPemStart) {
        BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        if (!bio) return nullptr;
        return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, RefusePassword, nullptr));
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
    // Bytes after the certificate would be something nobody signed for.
    if (cert && p != reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()) return nullptr;
    return cert;
}

void Check(bool ok, const char* what)
{
    if (!ok) throw std::runtime_error(std::string("cannot make the certificate: ") + what);
}

} // namespace

std::optional<PublicKey> Ed25519KeyOfCertificate(std::string_view bytes, std::string* why)
{
    ClearCertificateErrors clear;
    const auto refuse = [why](const char* reason) {
        if (why) *why = reason;
        return std::nullopt;
    };
    if (bytes.empty() || bytes.size() > kMaxCertificateBytes) return refuse("it is not an X.509 certificate");
    const CertPtr cert = ParseCertificate(bytes);
    if (!cert) return refuse("it is not an X.509 certificate");
    // X509_get0_pubkey: owned by the certificate.
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return refuse("its key is not an Ed25519 key");
    PublicKey raw{};
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size())
        return refuse("its Ed25519 key cannot be read");
    return raw;
}

std::string SelfSignedCertificate(const SigningKey& key)
{
    ClearCertificateErrors clear;
    std::string pem = key.Pem();
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    KeyPtr pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, RefusePassword, nullptr) : nullptr);
    OPENSSL_cleanse(pem.data(), pem.size());
    Check(pkey != nullptr, "the key cannot be read");

    CertPtr cert(X509_new());
    Check(cert != nullptr, "out of memory");
    Check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
    // A random positive 64-bit serial, so two certificates of one issuer name differ.
    unsigned char serialBytes[8];
    Check(RAND_bytes(serialBytes, sizeof serialBytes) == 1, "random serial");
    serialBytes[0] &= 0x7F;
    BnPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
    Check(serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");
    Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr, "validity");
    Check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) != nullptr, "validity");
    const std::string name = "Kestrova script signing key " + KeyIdOf(key.Public());
    X509_NAME* subject = X509_get_subject_name(cert.get());
    Check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()),
                                     -1, -1, 0) == 1,
          "subject");
    Check(X509_set_issuer_name(cert.get(), subject) == 1, "issuer");
    Check(X509_set_pubkey(cert.get(), pkey.get()) == 1, "public key");
    // Ed25519 signs the message itself: no digest is named.
    Check(X509_sign(cert.get(), pkey.get(), nullptr) > 0, "signature");

    const int length = i2d_X509(cert.get(), nullptr);
    Check(length > 0, "encoding");
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    Check(i2d_X509(cert.get(), &out) == length, "encoding");
    return der;
}

} // namespace plat::crypto
