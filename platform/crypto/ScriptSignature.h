#pragma once
// Signed scripts. A signed script ends with a block written as comments of its
// language ("'" for ".vbs", "//" for ".js"; no other extension is a script):
//
//     ' -----BEGIN SCRIPT SIGNATURE-----
//     ' alg=ed25519 key=<key id> sig=<base64 of the 64-byte signature>
//     ' -----END SCRIPT SIGNATURE-----
//
// and only blank lines may follow it. The signature covers
//     "KestrovaQX script signature 1" NUL <extension, lower case> NUL <text>
// where <text> is everything before the block in canonical form: UTF-8, a leading
// U+FEFF removed, CR LF and lone CR turned into LF. Scripts travel inside XML,
// which turns CR LF into LF, so both forms verify alike; the extension keeps a
// VBScript signature from passing for JScript.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/Ed25519.h"
#include "platform/crypto/TrustedKeys.h"

namespace plat::crypto {

// A script whose text (as UTF-8) is longer is refused unread.
inline constexpr std::size_t kMaxScriptBytes = 4u << 20;

enum class SignatureFault {
    None,
    UnsupportedExtension,
    TooLarge,
    NotSigned,      // no block at all
    MalformedBlock, // also a doubled or misplaced block, bad base64, a wrong length
    UnknownKey,
    BadSignature,
    TextAfterBlock,
};

struct ScriptVerdict {
    SignatureFault fault = SignatureFault::None;
    std::u16string reason; // for the log; empty when good
    std::string keyId;     // the block's key id, once the block could be read

    bool Good() const noexcept { return fault == SignatureFault::None; }
};

// The text in canonical form, from its UTF-8.
std::string CanonicalScriptText(std::string_view utf8);

ScriptVerdict VerifyScriptText(const TrustedKeys& keys, std::u16string_view extension, std::u16string_view text);

// The script, with the block added or an existing one replaced, as UTF-8 in
// canonical form; nullopt (with why) for another extension, a script that would
// be too large, or one whose present block is malformed.
std::optional<std::string> SignScriptText(const SigningKey& key, std::u16string_view extension,
                                          std::u16string_view text, std::u16string* why);

} // namespace plat::crypto
