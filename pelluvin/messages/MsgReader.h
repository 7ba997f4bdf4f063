#pragma once
// Reads one received body field by field. Every read first checks what remains of
// the body, so a short or hostile body raises the message texts the peer expects
// ("The message is smaller than expected.", "String size out of range in
// protocol") before anything is copied or allocated; a count is never trusted
// beyond the bytes that could hold its items.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "common/ByteStream.h"
#include "common/PropertyService.h"
#include "common/SourceLocation.h"

class CMsgReader {
public:
    // How a list's int32 count is taken: signed, where zero or below reads no
    // item, or unsigned, where a negative count asks for more than any body holds.
    enum class Count { Signed, Unsigned };

    // The length as the frame gives it; the body may be null.
    CMsgReader(std::int32_t length, const std::uint8_t* body) noexcept;

    // A body is given and is not empty.
    bool HasBody() const noexcept { return !m_body.empty(); }
    // The guard of the fixed-layout readers: a body is given and holds at least
    // the size of the message as freshly constructed.
    bool Guard(std::size_t minimumSize) const noexcept { return HasBody() && m_body.size() >= minimumSize; }
    // Bytes of the body not read yet (a missing body counts its whole length).
    std::size_t Remaining() const noexcept { return m_reader.Remaining() + m_missing; }

    std::uint8_t ReadUInt8();
    // A flag byte: anything but 0 is set.
    bool ReadFlag() { return ReadUInt8() != 0; }
    std::int32_t ReadInt32();
    std::uint32_t ReadUInt32() { return static_cast<std::uint32_t>(ReadInt32()); }
    std::int64_t ReadInt64();
    // Low half first, as every 64-bit field.
    std::uint64_t ReadFiletime() { return static_cast<std::uint64_t>(ReadInt64()); }
    // A fixed record of `size` bytes, as a view into the body.
    std::span<const std::uint8_t> ReadRecord(std::size_t size);
    ClientVersion ReadVersion();

    void ReadString(std::u16string& text);
    // Narrow texts travel in the ANSI code page.
    void ReadNarrowString(std::u16string& text);
    // A text that fills a fixed array of `capacity` units on the sender's side:
    // cut to capacity - 1 units, never inside a surrogate pair.
    std::u16string ReadFixedText(std::size_t capacity);

    // A list's count, checked against the remaining bytes with each item taking
    // at least `smallestItem` bytes, so the caller may reserve that many.
    std::size_t ReadCount(Count kind, std::size_t smallestItem);
    // A map of narrow strings (signed count); a key read twice keeps the later value.
    void ReadNarrowMap(std::map<std::u16string, std::u16string>& map);

    // The check after the last field: bytes left over raise "The message packet
    // was larger than expected" at the message's own Deserialize.
    void Finish(const CSourceLocation& where) const;

private:
    // Raises the short-body text at `step` unless `count` bytes remain.
    void Need(std::uint64_t count, const char* step) const;

    std::span<const std::uint8_t> m_body;
    CByteReader m_reader;
    std::size_t m_missing; // the announced length of a body that was not given
};
