#include "platform/crypto/ScriptSignature.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/base/Text.h"
#include "platform/crypto/Base64.h"

namespace {

using plat::Utf16ToUtf8;
using plat::Utf8ToUtf16;
using plat::crypto::ScriptVerdict;
using plat::crypto::SignatureFault;
using plat::crypto::SigningKey;
using plat::crypto::TrustedKeys;

std::u16string Replace(std::u16string text, std::u16string_view from, std::u16string_view to)
{
    for (std::size_t at = text.find(from); at != std::u16string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class ScriptSignatureTest : public ::testing::Test {
protected:
    std::u16string Sign(std::u16string_view extension, std::u16string_view text, const SigningKey* key = nullptr)
    {
        std::u16string why;
        const std::optional<std::string> out = plat::crypto::SignScriptText(key ? *key : m_key, extension, text, &why);
        EXPECT_TRUE(out) << Utf16ToUtf8(why);
        return out ? Utf8ToUtf16(*out) : std::u16string();
    }
    ScriptVerdict Verify(std::u16string_view extension, std::u16string_view text) const
    {
        return plat::crypto::VerifyScriptText(m_keys, extension, text);
    }

    const SigningKey m_key = SigningKey::Generate();
    const std::string m_keyId = plat::crypto::KeyIdOf(m_key.Public());
    const TrustedKeys m_keys = TrustedKeys::Parse(plat::crypto::TrustFileLine(m_key.Public()) + "\n");
};

TEST_F(ScriptSignatureTest, SignedScriptsVerify)
{
    const std::pair<const char16_t*, std::u16string> scripts[] = {
        {u".vbs", u"Dim x\nx = 1\nMsgBox \"Grüße \U0001F600\"\n"},
        {u".js", u"var x = 1;\n// a comment\nWScript.Echo(x);\n"},
        {u".VBS", u"WScript.Echo 1\n"},
        {u".js", u"WScript.Echo(1); // no final line break"},
        {u".js", u""},
    };
    for (const auto& [extension, text] : scripts) {
        SCOPED_TRACE(Utf16ToUtf8(extension) + " " + Utf16ToUtf8(text));
        const std::u16string signedText = Sign(extension, text);
        EXPECT_EQ(signedText.substr(0, text.size()), text);
        const ScriptVerdict verdict = Verify(extension, signedText);
        EXPECT_TRUE(verdict.Good()) << Utf16ToUtf8(verdict.reason);
        EXPECT_TRUE(verdict.reason.empty());
        EXPECT_EQ(verdict.keyId, m_keyId);
        // Blank lines may follow the block.
        EXPECT_TRUE(Verify(extension, signedText + u"\n \t\n\n").Good());
    }
    const std::u16string vbs = Sign(u".vbs", u"WScript.Echo 1\n");
    EXPECT_NE(vbs.find(u"\n' -----BEGIN SCRIPT SIGNATURE-----\n' alg=ed25519 key=" + Utf8ToUtf16(m_keyId) + u" sig="),
              std::u16string::npos);
    EXPECT_EQ(vbs.substr(vbs.size() - 33), u"' -----END SCRIPT SIGNATURE-----\n");
    const std::u16string js = Sign(u".js", u"WScript.Echo(1);\n");
    EXPECT_NE(js.find(u"\n// -----BEGIN SCRIPT SIGNATURE-----\n// alg=ed25519 key="), std::u16string::npos);
}

TEST_F(ScriptSignatureTest, EachRefusalHasItsReason)
{
    const std::u16string body = u"Set shell = CreateObject(\"WScript.Shell\")\nshell.Run \"notepad\"\n";
    const std::u16string vbs = Sign(u".vbs", body);
    const std::size_t sigAt = vbs.find(u"sig=") + 4;
    const std::u16string sig = vbs.substr(sigAt, vbs.find(u'\n', sigAt) - sigAt);
    const std::u16string block = vbs.substr(body.size());
    const SigningKey other = SigningKey::Generate();
    const std::u16string shortSig = Utf8ToUtf16(plat::crypto::Base64Encode(std::string(63, 'x')));

    const struct {
        const char* name;
        const char16_t* extension;
        std::u16string text;
        SignatureFault fault;
        const char16_t* reason;
    } cases[] = {
        {"a changed byte", u".vbs", Replace(vbs, u"notepad", u"notepaD"), SignatureFault::BadSignature,
         u"bad signature"},
        {"a line added before the block", u".vbs", body + u"shell.Run \"calc\"\n" + block,
         SignatureFault::BadSignature, u"bad signature"},
        {"text after the block", u".vbs", vbs + u"\nshell.Run \"calc\"\n", SignatureFault::TextAfterBlock,
         u"text after the signature block (line 7)"},
        {"VBScript presented as JScript", u".js", vbs, SignatureFault::MalformedBlock, u"\"// -----BEGIN"},
        {"VBScript rewritten as JScript comments", u".js", Replace(vbs, u"' ", u"// "), SignatureFault::BadSignature,
         u"bad signature"},
        {"an unknown key", u".vbs", Sign(u".vbs", body, &other), SignatureFault::UnknownKey, u"unknown key"},
        {"malformed base64", u".vbs", Replace(vbs, sig, u"*" + sig.substr(1)), SignatureFault::MalformedBlock,
         u"not valid base64"},
        {"base64 with white space", u".vbs", Replace(vbs, sig, sig.substr(0, 10) + u" " + sig.substr(10)),
         SignatureFault::MalformedBlock, u"alg=ed25519 key=<key id>"},
        {"a signature of the wrong length", u".vbs", Replace(vbs, sig, shortSig), SignatureFault::MalformedBlock,
         u"63 bytes, not 64"},
        {"two blocks", u".vbs", vbs + block, SignatureFault::MalformedBlock, u"more than one"},
        {"a block inside the text", u".vbs", block + vbs, SignatureFault::MalformedBlock, u"more than one"},
        {"the block's lines apart", u".vbs", Replace(vbs, u"-----\n' alg", u"-----\n\n' alg"),
         SignatureFault::MalformedBlock, u"the signature line"},
        {"END before BEGIN", u".vbs",
         body + u"' -----END SCRIPT SIGNATURE-----\n" + Replace(block, u"' -----END SCRIPT SIGNATURE-----\n", u""),
         SignatureFault::MalformedBlock, u"-----END"},
        {"a truncated block", u".vbs", vbs.substr(0, vbs.find(u"' -----END")), SignatureFault::MalformedBlock,
         u"-----END"},
        {"a marker inside a line", u".vbs", Replace(vbs, u"' -----BEGIN", u"x = 1 ' -----BEGIN"),
         SignatureFault::MalformedBlock, u"BEGIN line"},
        {"another algorithm", u".vbs", Replace(vbs, u"alg=ed25519", u"alg=rsa"), SignatureFault::MalformedBlock,
         u"algorithm"},
        {"a key id that is no id", u".vbs", Replace(vbs, Utf8ToUtf16(m_keyId), u"x"), SignatureFault::MalformedBlock,
         u"16 hexadecimal digits"},
        {"no block", u".vbs", body, SignatureFault::NotSigned, u"no signature block"},
        {"another extension", u".wsf", vbs, SignatureFault::UnsupportedExtension, u"\".wsf\" is not"},
        {"no extension", u"", vbs, SignatureFault::UnsupportedExtension, u"is not the extension"},
        {"over 4 MiB", u".vbs", std::u16string(plat::crypto::kMaxScriptBytes - block.size() + 1, u'x') + u"\n" + block,
         SignatureFault::TooLarge, u"larger than 4 MiB"},
        {"over 4 MiB once in UTF-8", u".vbs", std::u16string(plat::crypto::kMaxScriptBytes / 2, u'é') + vbs,
         SignatureFault::TooLarge, u"larger than 4 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScriptVerdict verdict = Verify(c.extension, c.text);
        EXPECT_EQ(verdict.fault, c.fault);
        EXPECT_FALSE(verdict.Good());
        EXPECT_NE(verdict.reason.find(c.reason), std::u16string::npos) << Utf16ToUtf8(verdict.reason);
    }
}

TEST_F(ScriptSignatureTest, LineEndingsAndAByteOrderMarkDoNotMatter)
{
    const std::u16string lf = u"Dim a\nDim b\n\nWScript.Echo a & b\n";
    const std::u16string crlf = Replace(lf, u"\n", u"\r\n");
    const std::u16string cr = Replace(lf, u"\n", u"\r");

    // Signed with LF, checked as it arrives from a Windows editor, and the other way round.
    const std::u16string signedLf = Sign(u".vbs", lf);
    const std::u16string signedCrlf = Sign(u".vbs", u"\uFEFF" + crlf);
    for (const std::u16string& text :
         {signedLf, Replace(signedLf, u"\n", u"\r\n"), Replace(signedLf, u"\n", u"\r"), u"\uFEFF" + signedLf,
          signedCrlf, Replace(signedCrlf, u"\r\n", u"\n"), u"\uFEFF" + Replace(signedCrlf, u"\r\n", u"\r")}) {
        SCOPED_TRACE(Utf16ToUtf8(text));
        const ScriptVerdict verdict = Verify(u".vbs", text);
        EXPECT_TRUE(verdict.Good()) << Utf16ToUtf8(verdict.reason);
    }
    // The signer writes the canonical form; a second mark is text, not a mark.
    EXPECT_EQ(signedCrlf, signedLf);
    EXPECT_EQ(Verify(u".vbs", u"\uFEFF\uFEFF" + signedLf).fault, SignatureFault::BadSignature);
    EXPECT_EQ(Verify(u".vbs", Replace(signedLf, u"Dim b\n", u"Dim b\n\n")).fault, SignatureFault::BadSignature);
}

TEST_F(ScriptSignatureTest, SigningReplacesTheBlockItFinds)
{
    const SigningKey other = SigningKey::Generate();
    const std::u16string first = Sign(u".js", u"WScript.Echo(1);\n");
    const std::u16string second = Sign(u".js", first + u"\n\n", &other);
    EXPECT_EQ(second.find(u"-----BEGIN"), second.rfind(u"-----BEGIN"));
    EXPECT_EQ(Verify(u".js", second).fault, SignatureFault::UnknownKey);
    const TrustedKeys both =
        TrustedKeys::Parse(plat::crypto::TrustFileLine(m_key.Public()) + "\n" + plat::crypto::TrustFileLine(other.Public()));
    EXPECT_TRUE(plat::crypto::VerifyScriptText(both, u".js", second).Good());
    EXPECT_EQ(Sign(u".js", second), first);

    // A block it cannot read, or text after one, is never signed over.
    for (const std::u16string& text : {first + first, first + u"WScript.Quit();\n", Replace(first, u"sig=", u"sig=*")}) {
        std::u16string why;
        EXPECT_FALSE(plat::crypto::SignScriptText(m_key, u".js", text, &why));
        EXPECT_NE(why.find(u"cannot be replaced"), std::u16string::npos) << Utf16ToUtf8(why);
    }
    std::u16string why;
    EXPECT_FALSE(plat::crypto::SignScriptText(m_key, u".txt", u"x", &why));
    EXPECT_FALSE(why.empty());
}

} // namespace
