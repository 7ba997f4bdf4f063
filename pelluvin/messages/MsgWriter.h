#pragma once
// Writes one body field by field, in one of two passes: the size pass only counts
// the bytes, the fill pass writes them into zero-filled space of exactly the size
// the size pass found. A message describes its fields once (CSMsg::WriteFields)
// and both passes run over that description, so they cannot disagree.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/ByteStream.h"
#include "common/PropertyService.h"

class CMsgWriter {
public:
    // The size pass.
    CMsgWriter() = default;
    // The fill pass over `size` zero bytes.
    explicit CMsgWriter(std::size_t size) : m_bytes(std::in_place, size) {}

    // Bytes counted or written so far.
    std::size_t Size() const noexcept { return m_size; }
    // The bytes written so far (none in the size pass).
    std::span<const std::uint8_t> Data() const noexcept;

    void WriteUInt8(std::uint8_t value);
    // Flags travel as 0 or 1.
    void WriteFlag(bool value) { WriteUInt8(value ? 1 : 0); }
    void WriteInt32(std::int32_t value);
    void WriteUInt32(std::uint32_t value) { WriteInt32(static_cast<std::int32_t>(value)); }
    void WriteInt64(std::int64_t value);
    void WriteFiletime(std::uint64_t value) { WriteInt64(static_cast<std::int64_t>(value)); }
    void WriteBytes(std::span<const std::uint8_t> bytes);
    // The 8-byte version record, its padding byte 0.
    void WriteVersion(const ClientVersion& version);

    void WriteString(std::u16string_view text);
    // Narrow texts travel in the ANSI code page.
    void WriteNarrowString(std::u16string_view text);
    // The text of a fixed array of `capacity` units: up to its first NUL, at most
    // capacity - 1 units.
    void WriteFixedText(std::u16string_view text, std::size_t capacity);
    // A map of narrow strings in ascending byte-wise order of the narrow keys.
    void WriteNarrowMap(const std::map<std::u16string, std::u16string>& map);

private:
    std::optional<CByteWriter> m_bytes;
    std::size_t m_size = 0;
};
