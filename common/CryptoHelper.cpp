#include "common/CryptoHelper.h"

#include <openssl/evp.h>

#include <cstdio>

#include "common/ErrorReporting.h"

namespace {
// NTE_FAIL: the provider failed; OpenSSL gives no finer code.
constexpr std::uint32_t kProviderFailed = 0x80090020u;
} // namespace

CCryptoHelper::CCryptoHelper()
{
    m_provider = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (!m_provider) ThrowOSErrorA(QX_HERE, kProviderFailed, "CryptAcquireContext");
}

CCryptoHelper::~CCryptoHelper()
{
    EVP_MD_CTX_free(m_hash);
    EVP_MD_free(m_provider);
}

std::u16string CCryptoHelper::HashString(std::u16string_view text)
{
    EVP_MD_CTX_free(m_hash);
    m_hash = EVP_MD_CTX_new();
    if (!m_hash || EVP_DigestInit_ex(m_hash, m_provider, nullptr) != 1)
        ThrowOSErrorA(QX_HERE, kProviderFailed, "CryptCreateHash");

    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t c : text) {
        bytes.push_back(static_cast<unsigned char>(c & 0xFF));
        bytes.push_back(static_cast<unsigned char>(c >> 8));
    }
    if (EVP_DigestUpdate(m_hash, bytes.data(), bytes.size()) != 1)
        ThrowOSErrorA(QX_HERE, kProviderFailed, "CryptHashData");

    int size = EVP_MD_get_size(m_provider);
    if (size <= 0) ThrowOSErrorA(QX_HERE, kProviderFailed, "CryptGetHashParam");
    m_value.assign(static_cast<std::size_t>(size), 0);
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(m_hash, m_value.data(), &written) != 1 || written != m_value.size())
        ThrowOSErrorA(QX_HERE, kProviderFailed, "CryptGetHashParam");

    std::u16string out;
    for (unsigned char b : m_value) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%x", b);
        for (const char* p = digits; *p; ++p) out.push_back(static_cast<char16_t>(*p));
    }
    return out;
}
