#pragma once
// Little-endian readers and writers for the fixed binary records that cross the
// wire and the status interface. Every field is put at its place explicitly, so a
// record's bytes never depend on how the compiler lays out a struct.
//
// A reader never reads past its data: asking for more bytes than remain raises a
// sanity failure naming the shortfall, before anything is copied or allocated.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The bytes of an 8-bit text, as the writers take them.
inline std::span<const std::uint8_t> AsBytes(std::string_view text) noexcept
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class CByteReader {
public:
    explicit CByteReader(std::span<const std::uint8_t> data) noexcept : m_data(data) {}

    std::size_t Size() const noexcept { return m_data.size(); }
    std::size_t Position() const noexcept { return m_pos; }
    std::size_t Remaining() const noexcept { return m_data.size() - m_pos; }

    // Raises unless `count` more bytes remain.
    void Require(std::size_t count) const;
    void Seek(std::size_t position);
    void Skip(std::size_t count);

    std::uint8_t ReadUInt8();
    std::uint16_t ReadUInt16();
    std::uint32_t ReadUInt32();
    std::int32_t ReadInt32() { return static_cast<std::int32_t>(ReadUInt32()); }
    std::uint64_t ReadUInt64();
    std::int64_t ReadInt64() { return static_cast<std::int64_t>(ReadUInt64()); }
    void ReadBytes(std::span<std::uint8_t> out);
    // A text field of exactly `units` UTF-16 units: all of them are consumed, the
    // text is what comes before the first NUL (all units when there is none).
    std::u16string ReadFixedUtf16(std::size_t units);
    // The same for a field whose last unit is kept for its terminator: at most
    // units - 1 of them, never ending inside a surrogate pair.
    std::u16string ReadTerminatedUtf16(std::size_t units);

private:
    std::span<const std::uint8_t> m_data;
    std::size_t m_pos = 0;
};

class CByteWriter {
public:
    CByteWriter() = default;
    // Starts with `size` zero bytes and the position at 0, for records that are
    // filled field by field at their offsets.
    explicit CByteWriter(std::size_t size) : m_data(size, 0) {}

    std::size_t Position() const noexcept { return m_pos; }
    // Moves the position; the data grows with zeros when the position lies beyond it.
    void Seek(std::size_t position);

    void WriteUInt8(std::uint8_t value);
    void WriteUInt16(std::uint16_t value);
    void WriteUInt32(std::uint32_t value);
    void WriteInt32(std::int32_t value) { WriteUInt32(static_cast<std::uint32_t>(value)); }
    void WriteUInt64(std::uint64_t value);
    void WriteInt64(std::int64_t value) { WriteUInt64(static_cast<std::uint64_t>(value)); }
    void WriteBytes(std::span<const std::uint8_t> bytes);
    void WriteZeros(std::size_t count);
    // A text field of exactly `units` UTF-16 units: the text cut to units - 1 (never
    // inside a surrogate pair), then zeros, so the field always ends in a NUL.
    void WriteFixedUtf16(std::u16string_view text, std::size_t units);

    const std::vector<std::uint8_t>& Data() const noexcept { return m_data; }
    std::vector<std::uint8_t> Take() noexcept { return std::move(m_data); }

private:
    void Put(const std::uint8_t* bytes, std::size_t count);

    std::vector<std::uint8_t> m_data;
    std::size_t m_pos = 0;
};
