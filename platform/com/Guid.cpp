#include "platform/com/Guid.h"

#include <atomic>

#include <openssl/rand.h>

#include "platform/base/WinError.h"

namespace plat {

namespace {

std::atomic<GuidRandomSource> g_randomSource{nullptr};

std::u16string Bare(REFGUID g, const char* digits)
{
    std::u16string out;
    out.reserve(36);
    auto put = [&](std::uint64_t value, int nibbles) {
        for (int i = nibbles - 1; i >= 0; --i) out.push_back(static_cast<char16_t>(digits[(value >> (4 * i)) & 0xF]));
    };
    put(g.Data1, 8);
    out.push_back(u'-');
    put(g.Data2, 4);
    out.push_back(u'-');
    put(g.Data3, 4);
    out.push_back(u'-');
    put(g.Data4[0], 2);
    put(g.Data4[1], 2);
    out.push_back(u'-');
    for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
    return out;
}

bool HasBraces(std::u16string_view text) noexcept
{
    return text.size() == 38 && text.front() == u'{' && text.back() == u'}';
}

} // namespace

std::u16string GuidToString(REFGUID guid) { return u"{" + Bare(guid, "0123456789ABCDEF") + u"}"; }

std::u16string UuidToString(REFGUID guid) { return Bare(guid, "0123456789abcdef"); }

bool GuidFromString(std::u16string_view text, GUID& out) noexcept
{
    if (HasBraces(text)) text = text.substr(1, 36);
    return detail::ParseBareGuid(text, out);
}

DWORD UuidFromString(std::u16string_view text, GUID* out) noexcept
{
    GUID g;
    if (out == nullptr || !detail::ParseBareGuid(text, g)) return RPC_S_INVALID_STRING_UUID;
    *out = g;
    return RPC_S_OK;
}

HRESULT CoCreateGuid(GUID* guid) noexcept
{
    if (guid == nullptr) return E_POINTER;
    constexpr int kBytes = 16;
    unsigned char b[kBytes];
    const GuidRandomSource source = g_randomSource.load();
    if ((source ? source(b, kBytes) : RAND_bytes(b, kBytes)) != 1) return E_FAIL;
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40); // version 4: random
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    GUID g;
    g.Data1 = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    g.Data2 = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
    g.Data3 = static_cast<std::uint16_t>((b[6] << 8) | b[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
    *guid = g;
    return S_OK;
}

void ComSetGuidRandomSource(GuidRandomSource source) noexcept { g_randomSource.store(source); }

HRESULT CLSIDFromString(std::u16string_view text, CLSID* out) noexcept
{
    GUID g;
    if (out == nullptr) return E_INVALIDARG;
    if (!HasBraces(text) || !detail::ParseBareGuid(text.substr(1, 36), g)) return CO_E_CLASSSTRING;
    *out = g;
    return S_OK;
}

} // namespace plat
