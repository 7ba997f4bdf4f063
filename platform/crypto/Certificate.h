#pragma once
// X.509 certificates that carry a script-signing key, as a package ships them:
// the installer takes the Ed25519 key out of each and trusts it; the signing tool
// makes one for a key of its own.
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/Ed25519.h"

namespace plat::crypto {

// A certificate is a few hundred bytes; one far larger is no certificate of ours.
inline constexpr std::size_t kMaxCertificateBytes = 64 * 1024;

// The Ed25519 public key of an X.509 certificate in DER or PEM form; nullopt with
// why for anything else (not a certificate, another kind of key, trailing bytes).
// Validity dates are not looked at: what is trusted is the key.
std::optional<PublicKey> Ed25519KeyOfCertificate(std::string_view bytes, std::string* why);

// A self-signed X.509 v3 certificate (DER) for the key, its subject naming the
// key's id, valid for ten years from now. Throws std::runtime_error when libcrypto
// fails.
std::string SelfSignedCertificate(const SigningKey& key);

} // namespace plat::crypto
