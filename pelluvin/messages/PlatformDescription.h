#pragma once
// What machine the client runs on: eleven UTF-16 text fields of fixed capacity.
// The service's client-information query hands the record out as its 1792-byte
// image; the connect messages carry the same fields as wide strings in an order
// of their own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class CMsgReader;
class CMsgWriter;

class PlatformDescription {
public:
    // In image order.
    enum Field : std::size_t {
        ComputerName,
        Description,
        UserName,
        DnsName,
        IpAddress,
        MacAddress,
        WindowsVersionName,
        Bios,
        Processor,
        WindowsVersionNumbers,
        PhysicalMemory,
        kFieldCount
    };
    static constexpr std::size_t kImageSize = 1792;
    // Units of a field's array, the terminating NUL included.
    static constexpr std::array<std::size_t, kFieldCount> kCapacity = {32, 512, 64, 32, 16, 32, 32, 64, 64, 32, 16};
    // The order of the connect messages' eleven strings.
    static constexpr std::array<Field, kFieldCount> kWireOrder = {
        Bios, Description, DnsName, IpAddress, UserName, MacAddress,
        PhysicalMemory, ComputerName, WindowsVersionNumbers, WindowsVersionName, Processor};

    // Stores the text up to its first NUL, cut to the field's capacity - 1 units
    // (never inside a surrogate pair).
    void Set(Field field, std::u16string_view text);
    const std::u16string& Get(Field field) const noexcept { return m_fields[field]; }
    void Clear();

    // Each field NUL-terminated in its array, the rest of the array zero.
    std::array<std::uint8_t, kImageSize> ToImage() const;
    static PlatformDescription FromImage(std::span<const std::uint8_t, kImageSize> image);

    // The eleven strings in wire order.
    void Read(CMsgReader& reader);
    void Write(CMsgWriter& writer) const;

    friend bool operator==(const PlatformDescription&, const PlatformDescription&) = default;

private:
    std::array<std::u16string, kFieldCount> m_fields;
};
