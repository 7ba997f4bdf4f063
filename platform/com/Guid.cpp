#include "platform/com/Guid.h"

#include "platform/base/WinError.h"

namespace plat {

namespace {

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

HRESULT CLSIDFromString(std::u16string_view text, CLSID* out) noexcept
{
    GUID g;
    if (out == nullptr) return E_INVALIDARG;
    if (!HasBraces(text) || !detail::ParseBareGuid(text.substr(1, 36), g)) return CO_E_CLASSSTRING;
    *out = g;
    return S_OK;
}

} // namespace plat
