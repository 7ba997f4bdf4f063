#include "platform/crypto/ScriptSignature.h"

#include <algorithm>

#include "platform/base/Text.h"
#include "platform/crypto/Base64.h"

namespace plat::crypto {
namespace {

constexpr std::string_view kBegin = "-----BEGIN SCRIPT SIGNATURE-----";
constexpr std::string_view kEnd = "-----END SCRIPT SIGNATURE-----";
constexpr std::string_view kDomain = "KestrovaQX script signature 1";

struct Language {
    std::string extension; // lower case
    std::string_view comment;
};

std::optional<Language> LanguageOf(std::u16string_view extension)
{
    std::string lower;
    for (char16_t c : extension) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c > 0x7F) return std::nullopt;
        lower += static_cast<char>(c);
    }
    if (lower == ".vbs") return Language{lower, "'"};
    if (lower == ".js") return Language{lower, "//"};
    return std::nullopt;
}

std::string SignedBytes(const Language& language, std::string_view body)
{
    std::string bytes;
    bytes.reserve(kDomain.size() + language.extension.size() + body.size() + 2);
    bytes.append(kDomain).append(1, '\0').append(language.extension).append(1, '\0').append(body);
    return bytes;
}

std::size_t Count(std::string_view text, std::string_view what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::u16string Number(std::size_t n) { return Utf8ToUtf16(std::to_string(n)); }

// The structure of the block, key and signature not yet looked at.
struct Block {
    SignatureFault fault = SignatureFault::None;
    std::u16string reason;
    std::size_t bodySize = 0; // the signed text is canonical.substr(0, bodySize)
    std::string keyId;
    std::string signature;
};

Block Refused(SignatureFault fault, std::u16string reason)
{
    Block block;
    block.fault = fault;
    block.reason = std::move(reason);
    return block;
}

Block Malformed(std::u16string why)
{
    return Refused(SignatureFault::MalformedBlock, u"malformed signature block: " + std::move(why));
}

// The line starting at `at` (without its LF) and where the next one starts.
std::string_view LineAt(std::string_view text, std::size_t at, std::size_t* next)
{
    const std::size_t end = std::min(text.find('\n', at), text.size());
    *next = end < text.size() ? end + 1 : end;
    return text.substr(at, end - at);
}

Block ReadBlock(std::string_view canonical, const Language& language)
{
    const std::size_t begins = Count(canonical, kBegin);
    const std::size_t ends = Count(canonical, kEnd);
    if (begins == 0 && ends == 0) {
        Block none = Refused(SignatureFault::NotSigned, u"the script has no signature block");
        none.bodySize = canonical.size();
        return none;
    }
    if (begins > 1 || ends > 1) return Malformed(u"more than one signature block");
    if (begins == 0) return Malformed(u"an END line without a BEGIN line");

    const std::string comment = std::string(language.comment) + " ";
    const std::size_t markerAt = canonical.find(kBegin);
    const std::size_t lineStart = canonical.rfind('\n', markerAt);
    const std::size_t beginAt = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    std::size_t at = beginAt;
    if (LineAt(canonical, at, &at) != comment + std::string(kBegin))
        return Malformed(u"the BEGIN line is not the line \"" + Utf8ToUtf16(comment) + u"-----BEGIN ...\"");
    if (at == canonical.size()) return Malformed(u"nothing follows the BEGIN line");

    std::string_view fields = LineAt(canonical, at, &at);
    if (fields.substr(0, comment.size()) != comment)
        return Malformed(u"the signature line is not a comment \"" + Utf8ToUtf16(comment) + u"...\"");
    fields.remove_prefix(comment.size());
    const std::size_t space1 = fields.find(' ');
    const std::size_t space2 = space1 == std::string_view::npos ? space1 : fields.find(' ', space1 + 1);
    if (space2 == std::string_view::npos || fields.find(' ', space2 + 1) != std::string_view::npos)
        return Malformed(u"the signature line is not \"alg=ed25519 key=<key id> sig=<signature>\"");
    const std::string_view alg = fields.substr(0, space1);
    const std::string_view key = fields.substr(space1 + 1, space2 - space1 - 1);
    const std::string_view sig = fields.substr(space2 + 1);
    if (alg != "alg=ed25519") return Malformed(u"the algorithm is not \"alg=ed25519\"");
    if (key.substr(0, 4) != "key=" || sig.substr(0, 4) != "sig=")
        return Malformed(u"the signature line is not \"alg=ed25519 key=<key id> sig=<signature>\"");
    Block block;
    block.keyId = std::string(key.substr(4));
    const bool hexId = block.keyId.size() == 16 &&
                       std::all_of(block.keyId.begin(), block.keyId.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                       });
    if (!hexId) return Malformed(u"the key id is not 16 hexadecimal digits");
    std::optional<std::string> signature = Base64Decode(sig.substr(4));
    if (!signature) return Malformed(u"the signature is not valid base64");
    if (signature->size() != kSignatureBytes)
        return Malformed(u"the signature has " + Number(signature->size()) + u" bytes, not 64");
    block.signature = std::move(*signature);

    if (at == canonical.size() || LineAt(canonical, at, &at) != comment + std::string(kEnd))
        return Malformed(u"the line after the signature is not the line \"" + Utf8ToUtf16(comment) + u"-----END ...\"");

    for (std::size_t line = static_cast<std::size_t>(std::count(canonical.begin(), canonical.begin() + at, '\n')) + 1;
         at < canonical.size(); ++line) {
        const std::string_view rest = LineAt(canonical, at, &at);
        if (rest.find_first_not_of(" \t") != std::string_view::npos) {
            return Refused(SignatureFault::TextAfterBlock, u"text after the signature block (line " + Number(line) + u")");
        }
    }
    block.bodySize = beginAt;
    return block;
}

// The text as UTF-8 in canonical form, or nullopt when it is too large.
std::optional<std::string> Canonical(std::u16string_view text)
{
    // Every UTF-16 unit is at least one byte of UTF-8.
    if (text.size() > kMaxScriptBytes) return std::nullopt;
    const std::string utf8 = Utf16ToUtf8(text);
    if (utf8.size() > kMaxScriptBytes) return std::nullopt;
    return CanonicalScriptText(utf8);
}

constexpr char16_t kTooLarge[] = u"the script is larger than 4 MiB";

ScriptVerdict Verdict(SignatureFault fault, std::u16string reason, std::string keyId = {})
{
    return ScriptVerdict{fault, std::move(reason), std::move(keyId)};
}

} // namespace

std::string CanonicalScriptText(std::string_view utf8)
{
    if (utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (utf8[i] != '\r') {
            out += utf8[i];
            continue;
        }
        out += '\n';
        if (i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
    }
    return out;
}

ScriptVerdict VerifyScriptText(const TrustedKeys& keys, std::u16string_view extension, std::u16string_view text)
{
    const std::optional<Language> language = LanguageOf(extension);
    if (!language) {
        return Verdict(SignatureFault::UnsupportedExtension, u"\"" + std::u16string(CutToUnits(extension, 16)) +
                                                                 u"\" is not the extension of a script (.vbs or .js)");
    }
    const std::optional<std::string> canonical = Canonical(text);
    if (!canonical) return Verdict(SignatureFault::TooLarge, kTooLarge);

    Block block = ReadBlock(*canonical, *language);
    if (block.fault != SignatureFault::None) return Verdict(block.fault, std::move(block.reason), std::move(block.keyId));
    const PublicKey* key = keys.Find(block.keyId);
    if (key == nullptr) return Verdict(SignatureFault::UnknownKey, u"unknown key " + Utf8ToUtf16(block.keyId), block.keyId);
    const std::string_view body = std::string_view(*canonical).substr(0, block.bodySize);
    if (!VerifyEd25519(*key, SignedBytes(*language, body), block.signature))
        return Verdict(SignatureFault::BadSignature, u"bad signature (key " + Utf8ToUtf16(block.keyId) + u")",
                       block.keyId);
    return Verdict(SignatureFault::None, {}, block.keyId);
}

std::optional<std::string> SignScriptText(const SigningKey& key, std::u16string_view extension,
                                          std::u16string_view text, std::u16string* why)
{
    auto refuse = [&](std::u16string reason) -> std::optional<std::string> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    const std::optional<Language> language = LanguageOf(extension);
    if (!language) return refuse(u"the file name does not end in .vbs or .js");
    const std::optional<std::string> canonical = Canonical(text);
    if (!canonical) return refuse(kTooLarge);
    Block block = ReadBlock(*canonical, *language);
    if (block.fault != SignatureFault::None && block.fault != SignatureFault::NotSigned)
        return refuse(u"its present signature block cannot be replaced: " + block.reason);

    std::string signedText = canonical->substr(0, block.bodySize);
    if (!signedText.empty() && signedText.back() != '\n') signedText += '\n';
    const PublicKey publicKey = key.Public();
    const std::string signature = key.Sign(SignedBytes(*language, signedText));
    const std::string comment = std::string(language->comment) + " ";
    signedText.append(comment).append(kBegin).append("\n");
    signedText.append(comment).append("alg=ed25519 key=").append(KeyIdOf(publicKey));
    signedText.append(" sig=").append(Base64Encode(signature)).append("\n");
    signedText.append(comment).append(kEnd).append("\n");
    if (signedText.size() > kMaxScriptBytes) return refuse(kTooLarge);
    return signedText;
}

} // namespace plat::crypto
