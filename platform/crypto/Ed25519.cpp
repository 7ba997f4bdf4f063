#include "platform/crypto/Ed25519.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "platform/crypto/Base64.h"

namespace plat::crypto {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const noexcept { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A refused key or signature leaves errors on libcrypto's per-thread queue;
// other users of the library on this thread must not find them.
struct ClearErrorsOnExit {
    ~ClearErrorsOnExit() { ERR_clear_error(); }
};

int NoPassword(char*, int, int, void*) { return -1; }

} // namespace

struct SigningKey::Key {
    PkeyPtr pkey;
};

std::string KeyIdOf(const PublicKey& key)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(key.data(), key.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (std::size_t i = 0; i < 8; ++i) {
        id += kHex[digest[i] >> 4];
        id += kHex[digest[i] & 15];
    }
    return id;
}

std::string TrustFileLine(const PublicKey& key)
{
    return KeyIdOf(key) + " " + Base64Encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

bool VerifyEd25519(const PublicKey& key, std::string_view message, std::string_view signature)
{
    ClearErrorsOnExit clear;
    if (signature.size() != kSignatureBytes) return false;
    PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

SigningKey::SigningKey(std::unique_ptr<Key> key) noexcept : m_key(std::move(key)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

SigningKey SigningKey::Generate()
{
    ClearErrorsOnExit clear;
    PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!pkey) throw std::runtime_error("cannot generate an Ed25519 key");
    return SigningKey(std::make_unique<Key>(Key{std::move(pkey)}));
}

std::optional<SigningKey> SigningKey::FromPem(std::string_view pem, std::string* why)
{
    ClearErrorsOnExit clear;
    auto fail = [&](const char* text) -> std::optional<SigningKey> {
        if (why) *why = text;
        return std::nullopt;
    };
    if (pem.size() > static_cast<std::size_t>(INT32_MAX)) return fail("the key file is too large");
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return fail("out of memory");
    PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
    if (!pkey) return fail("it is not an unencrypted PEM private key");
    if (EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) return fail("it is not an Ed25519 key");
    return SigningKey(std::make_unique<Key>(Key{std::move(pkey)}));
}

std::string SigningKey::Pem() const
{
    ClearErrorsOnExit clear;
    BioPtr bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), m_key->pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("cannot write the key as PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

PublicKey SigningKey::Public() const
{
    ClearErrorsOnExit clear;
    PublicKey key{};
    std::size_t size = key.size();
    if (EVP_PKEY_get_raw_public_key(m_key->pkey.get(), key.data(), &size) != 1 || size != key.size())
        throw std::runtime_error("cannot read the public key");
    return key;
}

std::string SigningKey::Sign(std::string_view message) const
{
    ClearErrorsOnExit clear;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    std::string signature(kSignatureBytes, '\0');
    std::size_t size = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_key->pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        size != kSignatureBytes)
        throw std::runtime_error("cannot sign");
    return signature;
}

} // namespace plat::crypto
