#include "platform/crypto/TrustedKeys.h"

#include <gtest/gtest.h>

#include <cctype>

#include "platform/base/Text.h"
#include "platform/crypto/Base64.h"

namespace {

using plat::crypto::KeyIdOf;
using plat::crypto::PublicKey;
using plat::crypto::SigningKey;
using plat::crypto::TrustedKeys;
using plat::crypto::TrustFileLine;

TEST(TrustedKeys, KeyIdIsTheStartOfTheKeysSha256)
{
    PublicKey zero{};
    // SHA-256 of 32 zero bytes: 66687aadf862bd776c8fc18b8e9f8e20...
    EXPECT_EQ(KeyIdOf(zero), "66687aadf862bd77");
    EXPECT_EQ(TrustFileLine(zero), "66687aadf862bd77 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
}

TEST(TrustedKeys, BadLinesAreSkippedWithTheirNumbersAndTheOthersCount)
{
    const PublicKey a = SigningKey::Generate().Public();
    const PublicKey b = SigningKey::Generate().Public();
    const PublicKey c = SigningKey::Generate().Public();
    const std::string lineA = TrustFileLine(a);
    const std::string idA = KeyIdOf(a);
    const std::string keyA = lineA.substr(17);
    const std::string keyB = TrustFileLine(b).substr(17);
    std::string upperB = TrustFileLine(b);
    for (std::size_t i = 0; i < 16; ++i) upperB[i] = static_cast<char>(std::toupper(upperB[i]));

    const struct {
        std::string line;
        const char16_t* reason; // nullptr: the line is used or ignored
    } lines[] = {
        {"# signing keys of the deployment", nullptr},
        {"", nullptr},
        {"  \t", nullptr},
        {lineA + "\r", nullptr}, // CR LF file
        {idA, u"not \"<key id> <base64 key>\""},
        {lineA + " extra", u"not \"<key id> <base64 key>\""},
        {"66687aadf862bd7 " + keyA, u"16 hexadecimal digits"},
        {"66687aadf862bd7g " + keyA, u"16 hexadecimal digits"},
        {idA + " " + keyA.substr(1), u"not valid base64"},
        {idA + " AAAA", u"3 bytes, not 32"},
        {idA + " " + keyB, u"does not belong to the key"},
        {"\t" + upperB + "  ", nullptr},
        {lineA, u"listed already on line 4"},
        {std::string("\0\xff", 2), u"not \"<key id> <base64 key>\""},
        {TrustFileLine(c), nullptr}, // the last line without its LF
    };
    std::string file;
    for (const auto& l : lines) file += l.line + "\n";
    file.pop_back();

    const TrustedKeys keys = TrustedKeys::Parse(file);
    EXPECT_EQ(keys.Count(), 3u);
    ASSERT_NE(keys.Find(idA), nullptr);
    EXPECT_EQ(*keys.Find(idA), a);
    ASSERT_NE(keys.Find(KeyIdOf(b)), nullptr);
    EXPECT_EQ(*keys.Find(KeyIdOf(b)), b);
    EXPECT_NE(keys.Find(KeyIdOf(c)), nullptr);
    std::string upperA = idA;
    for (char& ch : upperA) ch = static_cast<char>(std::toupper(ch));
    EXPECT_NE(keys.Find(upperA), nullptr);
    EXPECT_EQ(keys.Find("0000000000000000"), nullptr);
    EXPECT_EQ(keys.Find(""), nullptr);

    std::size_t next = 0;
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        if (lines[i].reason == nullptr) continue;
        SCOPED_TRACE(lines[i].line);
        ASSERT_LT(next, keys.Skipped().size());
        EXPECT_EQ(keys.Skipped()[next].line, i + 1);
        EXPECT_NE(keys.Skipped()[next].reason.find(lines[i].reason), std::u16string::npos)
            << plat::Utf16ToUtf8(keys.Skipped()[next].reason);
        ++next;
    }
    EXPECT_EQ(next, keys.Skipped().size());
}

} // namespace
