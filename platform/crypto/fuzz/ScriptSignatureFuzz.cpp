// Fuzz entry point of the signature-block and trusted-keys readers. Every input
// is read as a trusted-keys file and, as UTF-8 and (with an even length) as
// UTF-16, as a script of both languages. The keys it is checked against hold the
// input's own keys and one fixed key whose id the corpus uses, so that inputs
// reach the signature check. Nothing the readers are given may crash them, and
// nothing but a well-formed block of a listed key may reach a verdict of good.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/Text.h"
#include "platform/crypto/ScriptSignature.h"
#include "platform/crypto/TrustedKeys.h"

namespace {

using plat::crypto::ScriptVerdict;

// A public key of the corpus only (bytes 1 to 32); its line opens every keys file.
std::string FixedKeyLine()
{
    plat::crypto::PublicKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
    return plat::crypto::TrustFileLine(key) + "\n";
}

void Check(const plat::crypto::TrustedKeys& keys, std::u16string_view text)
{
    for (const char16_t* extension : {u".vbs", u".js"}) {
        const ScriptVerdict verdict = plat::crypto::VerifyScriptText(keys, extension, text);
        if (verdict.Good() != verdict.reason.empty()) std::abort();
        if (verdict.Good() && keys.Find(verdict.keyId) == nullptr) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string fixedLine = FixedKeyLine();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const plat::crypto::TrustedKeys own = plat::crypto::TrustedKeys::Parse(bytes);
    for (const auto& skipped : own.Skipped()) {
        if (skipped.line == 0 || skipped.reason.empty()) std::abort();
    }
    const plat::crypto::TrustedKeys keys = plat::crypto::TrustedKeys::Parse(fixedLine + std::string(bytes));
    if (keys.Count() == 0) std::abort();

    Check(keys, plat::Utf8ToUtf16(bytes));
    if (size % 2 == 0) {
        std::u16string wide(size / 2, u'\0');
        for (std::size_t i = 0; i < wide.size(); ++i) {
            wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        }
        Check(keys, wide);
    }
    return 0;
}
