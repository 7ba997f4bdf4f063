#pragma once
// GUID, the 128-bit identifier of classes, interfaces, power schemes and settings,
// with its two text forms:
//   registry/COM form  "{8BC29B83-96B4-4555-8E00-B31EAB940978}"  (GuidToString)
//   RPC form           "8bc29b83-96b4-4555-8e00-b31eab940978"    (UuidToString)
// Parsing takes either case; CLSIDFromString wants the braces, UuidFromString
// wants none, GuidFromString takes both. New GUIDs come from CoCreateGuid.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/WinError.h"
#include "platform/base/WinTypes.h"

struct GUID {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};

    friend constexpr bool operator==(const GUID&, const GUID&) = default;
    friend constexpr std::strong_ordering operator<=>(const GUID&, const GUID&) = default;
};

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr GUID GUID_NULL{};

// RPC status of UuidFromString for a text that is no GUID.
inline constexpr DWORD RPC_S_OK = 0;
inline constexpr DWORD RPC_S_INVALID_STRING_UUID = 1705;

namespace plat::detail {

constexpr int HexDigit(char16_t c) noexcept
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Parses exactly 36 characters "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
template <class CharT>
constexpr bool ParseBareGuid(std::basic_string_view<CharT> text, GUID& out) noexcept
{
    if (text.size() != 36) return false;
    std::uint8_t bytes[16] = {};
    std::size_t b = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != CharT('-')) return false;
            ++i;
            continue;
        }
        int hi = HexDigit(static_cast<char16_t>(text[i]));
        int lo = HexDigit(static_cast<char16_t>(text[i + 1]));
        if (hi < 0 || lo < 0) return false;
        bytes[b++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    GUID g;
    g.Data1 = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
              std::uint32_t(bytes[3]);
    g.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int k = 0; k < 8; ++k) g.Data4[k] = bytes[8 + k];
    out = g;
    return true;
}

} // namespace plat::detail

// A GUID from a literal, checked at compile time when used in a constant expression:
//   static constexpr IID kIID = MakeGuid("6E47288F-4003-424F-A34E-0E1504DEF301");
// Braces are optional.
consteval GUID MakeGuid(std::string_view text)
{
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    GUID g;
    if (!plat::detail::ParseBareGuid(text, g)) throw "MakeGuid: not a GUID literal";
    return g;
}

namespace plat {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case (StringFromGUID2).
std::u16string GuidToString(REFGUID guid);
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case (UuidToString).
std::u16string UuidToString(REFGUID guid);
// With or without braces, either case. False (out unchanged) for anything else.
bool GuidFromString(std::u16string_view text, GUID& out) noexcept;
// Without braces only: RPC_S_OK or RPC_S_INVALID_STRING_UUID (out unchanged).
DWORD UuidFromString(std::u16string_view text, GUID* out) noexcept;
// With braces only: S_OK or CO_E_CLASSSTRING (out unchanged). ProgIDs go through
// CLSIDFromProgID (ClassTable.h).
HRESULT CLSIDFromString(std::u16string_view text, CLSID* out) noexcept;
inline HRESULT IIDFromString(std::u16string_view text, IID* out) noexcept { return CLSIDFromString(text, out); }

// A new random GUID (version 4, RFC 4122 variant) from OpenSSL's cryptographic
// generator, so that ids stay unique across a fleet of machines. E_POINTER for a
// null out pointer; E_FAIL, with *guid unchanged, when the generator gives no bytes:
// a weaker GUID is never made in its place.
HRESULT CoCreateGuid(GUID* guid) noexcept;

// For tests: the source of CoCreateGuid's bytes, with RAND_bytes' contract (fill
// count bytes, return 1 on success). Null goes back to RAND_bytes. Process-wide.
using GuidRandomSource = int (*)(unsigned char* bytes, int count);
void ComSetGuidRandomSource(GuidRandomSource source) noexcept;

} // namespace plat

template <>
struct std::hash<GUID> {
    std::size_t operator()(const GUID& g) const noexcept
    {
        std::uint64_t a = (std::uint64_t(g.Data1) << 32) | (std::uint64_t(g.Data2) << 16) | g.Data3;
        std::uint64_t b = 0;
        for (int i = 0; i < 8; ++i) b = (b << 8) | g.Data4[i];
        return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
    }
};
