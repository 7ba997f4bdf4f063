#pragma once
// Base64 of RFC 4648 (the standard alphabet, '=' padding), as the signature
// block and the trusted-keys file write keys and signatures.
#include <optional>
#include <string>
#include <string_view>

namespace plat::crypto {

std::string Base64Encode(std::string_view bytes);

// Only the one canonical spelling of some bytes decodes: no white space, no
// missing or extra padding, no stray bits in the last character. Anything else
// gives nullopt.
std::optional<std::string> Base64Decode(std::string_view text);

} // namespace plat::crypto
