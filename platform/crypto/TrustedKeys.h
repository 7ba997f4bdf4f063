#pragma once
// The keys a script may be signed with: the file "ScriptSigningKeys.txt", one key
// a line,
//     <key id> <base64 of the 32-byte Ed25519 public key>
// where the key id is KeyIdOf(key); blank lines and lines starting with '#' are
// allowed. The file decides which scripts run, so it is read only when the
// trusted-file check accepts it and it is no larger than 1 MiB. A malformed or
// duplicate line is skipped and reported; the other keys still count.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/WinTypes.h"
#include "platform/crypto/Ed25519.h"

namespace plat::crypto {

inline constexpr char kTrustFileName[] = "ScriptSigningKeys.txt";
inline constexpr std::uint64_t kMaxTrustFileBytes = 1u << 20;

struct SkippedKeyLine {
    std::size_t line; // from 1
    std::u16string reason;
};

class TrustedKeys {
public:
    static TrustedKeys Parse(std::string_view fileBytes);

    // Null when no key has the id (compared without regard to case).
    const PublicKey* Find(std::string_view keyId) const;
    std::size_t Count() const noexcept { return m_keys.size(); }
    const std::vector<SkippedKeyLine>& Skipped() const noexcept { return m_skipped; }

private:
    std::map<std::string, PublicKey, std::less<>> m_keys; // by id in lower case
    std::vector<SkippedKeyLine> m_skipped;
};

// Reads the trusted-keys file at path (UTF-8). S_OK with the keys; otherwise the
// file is not used at all and the HRESULT names why: HRESULT_FROM_WIN32 of
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND (missing), ERROR_ACCESS_DENIED
// (refused by the trusted-file check), ERROR_FILE_TOO_LARGE (over 1 MiB), or of
// the failure to read it; `reason` gets words for the log.
HRESULT ReadTrustFile(std::string_view path, TrustedKeys* keys, std::u16string* reason);

} // namespace plat::crypto
