#pragma once
// A GUID as the system holds it (Data1 to Data4) with its 16-byte little-endian
// wire form and its text form. Kept small so that it can give way to the COM
// layer's GUID type once that exists.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct CSchemeGuid {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::array<std::uint8_t, 8> Data4{};

    bool IsZero() const noexcept;
    friend bool operator==(const CSchemeGuid&, const CSchemeGuid&) = default;

    // The 16 bytes as a GUID lies in memory: Data1, Data2, Data3 little-endian, then Data4.
    static CSchemeGuid FromBytes(std::span<const std::uint8_t, 16> bytes) noexcept;
    std::array<std::uint8_t, 16> ToBytes() const noexcept;

    // 36 characters, lower-case hexadecimal, no braces.
    std::u16string ToString() const;
    // The 36-character form, with or without braces, in either case.
    static std::optional<CSchemeGuid> FromString(std::u16string_view text);

    // A name-based (version 5, SHA-1) GUID: the same name always gives the same GUID.
    static CSchemeGuid FromName(std::u16string_view name);
};
