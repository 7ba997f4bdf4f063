#include "kestrovaqx/config/SchemeGuid.h"

#include <openssl/evp.h>

#include "common/ErrorReporting.h"
#include "common/StringHelpers.h"
#include "platform/base/WinError.h"

namespace {

// The namespace of the names from which scheme GUIDs are derived.
constexpr std::array<std::uint8_t, 16> kSchemeNamespace = {0x6f, 0x1e, 0x2a, 0x93, 0x4c, 0x0b, 0x4d, 0x5e,
                                                           0x9a, 0x37, 0x52, 0xc8, 0x11, 0xd4, 0x7e, 0x20};

int HexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

} // namespace

bool CSchemeGuid::IsZero() const noexcept { return *this == CSchemeGuid{}; }

CSchemeGuid CSchemeGuid::FromBytes(std::span<const std::uint8_t, 16> b) noexcept
{
    CSchemeGuid g;
    g.Data1 = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
              (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    g.Data2 = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
    g.Data3 = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
    for (std::size_t i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
    return g;
}

std::array<std::uint8_t, 16> CSchemeGuid::ToBytes() const noexcept
{
    std::array<std::uint8_t, 16> b{};
    for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(Data1 >> (8 * i));
    b[4] = static_cast<std::uint8_t>(Data2);
    b[5] = static_cast<std::uint8_t>(Data2 >> 8);
    b[6] = static_cast<std::uint8_t>(Data3);
    b[7] = static_cast<std::uint8_t>(Data3 >> 8);
    for (std::size_t i = 0; i < 8; ++i) b[8 + i] = Data4[i];
    return b;
}

std::u16string CSchemeGuid::ToString() const
{
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    std::u16string text;
    auto put = [&](std::uint64_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i) text.push_back(kHex[(value >> (4 * i)) & 0xF]);
    };
    put(Data1, 8);
    text.push_back(u'-');
    put(Data2, 4);
    text.push_back(u'-');
    put(Data3, 4);
    text.push_back(u'-');
    put(Data4[0], 2);
    put(Data4[1], 2);
    text.push_back(u'-');
    for (std::size_t i = 2; i < 8; ++i) put(Data4[i], 2);
    return text;
}

std::optional<CSchemeGuid> CSchemeGuid::FromString(std::u16string_view text)
{
    if (text.size() == 38 && text.front() == u'{' && text.back() == u'}') text = text.substr(1, 36);
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != u'-') return std::nullopt;
            continue;
        }
        const int high = HexValue(text[i]);
        const int low = i + 1 < 36 ? HexValue(text[i + 1]) : -1;
        if (high < 0 || low < 0) return std::nullopt;
        bytes[n++] = static_cast<std::uint8_t>(high * 16 + low);
        ++i;
    }
    // The text reads as big-endian fields.
    CSchemeGuid g;
    g.Data1 = (static_cast<std::uint32_t>(bytes[0]) << 24) | (static_cast<std::uint32_t>(bytes[1]) << 16) |
              (static_cast<std::uint32_t>(bytes[2]) << 8) | bytes[3];
    g.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    for (std::size_t i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
    return g;
}

CSchemeGuid CSchemeGuid::FromName(std::u16string_view name)
{
    const std::string utf8 = ToUtf8(name);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, kSchemeNamespace.data(), kSchemeNamespace.size()) == 1 &&
                    EVP_DigestUpdate(ctx, utf8.data(), utf8.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length >= 16;
    EVP_MD_CTX_free(ctx);
    if (!ok) ThrowOSError(QX_HERE, ERROR_GEN_FAILURE, u"UuidCreate");

    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50); // version 5
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80); // RFC 4122 variant
    CSchemeGuid g;
    g.Data1 = (static_cast<std::uint32_t>(digest[0]) << 24) | (static_cast<std::uint32_t>(digest[1]) << 16) |
              (static_cast<std::uint32_t>(digest[2]) << 8) | digest[3];
    g.Data2 = static_cast<std::uint16_t>((digest[4] << 8) | digest[5]);
    g.Data3 = static_cast<std::uint16_t>((digest[6] << 8) | digest[7]);
    for (std::size_t i = 0; i < 8; ++i) g.Data4[i] = digest[8 + i];
    return g;
}
