#pragma once
// Ed25519 through OpenSSL's libcrypto: the public keys scripts are checked
// against, their short ids, and the private key of the signing tool.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace plat::crypto {

using PublicKey = std::array<std::uint8_t, 32>;
inline constexpr std::size_t kSignatureBytes = 64;

// The first 16 hexadecimal digits (lower case) of the SHA-256 of the raw key.
std::string KeyIdOf(const PublicKey& key);
// The trusted-keys file's line for the key: "<key id> <base64 of the raw key>".
std::string TrustFileLine(const PublicKey& key);

// True only for a signature of the key over exactly these bytes.
bool VerifyEd25519(const PublicKey& key, std::string_view message, std::string_view signature);

// A private key. Its PEM text is the only form it leaves the process in; callers
// wipe their copies (OPENSSL_cleanse) when done.
class SigningKey {
public:
    // A new random key; throws std::runtime_error when libcrypto cannot make one.
    static SigningKey Generate();
    // An unencrypted PEM private key of type Ed25519; nullopt (with why) for
    // anything else. An encrypted key is refused, never prompted for.
    static std::optional<SigningKey> FromPem(std::string_view pem, std::string* why);

    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    ~SigningKey();

    // PKCS #8 PEM, unencrypted.
    std::string Pem() const;
    PublicKey Public() const;
    // The 64-byte signature; throws std::runtime_error when libcrypto fails.
    std::string Sign(std::string_view message) const;

private:
    struct Key;
    explicit SigningKey(std::unique_ptr<Key> key) noexcept;
    std::unique_ptr<Key> m_key;
};

} // namespace plat::crypto
