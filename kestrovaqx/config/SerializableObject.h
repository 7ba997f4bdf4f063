#pragma once
// The common form of the settings blobs that other programs and the server hand
// over as one byte buffer: an int32 kind, an int32 format version, then the body
// that the derived class lays out. All numbers little-endian, no alignment.
//
// The base reads kind and version without judging them; a derived class that
// takes only one kind refuses the others in OnDeserialize. A malformed blob
// raises a sanity failure (CQuorlanException) with one of the texts of
// CBlobReader and never reads past its data.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/ByteStream.h"

class CSerializableObject {
public:
    CSerializableObject(std::int32_t kind, std::int32_t version) noexcept : m_kind(kind), m_version(version) {}
    CSerializableObject(const CSerializableObject&) = default;
    CSerializableObject& operator=(const CSerializableObject&) = default;
    virtual ~CSerializableObject() = default;

    std::int32_t GetKind() const noexcept { return m_kind; }
    std::int32_t GetVersion() const noexcept { return m_version; }

    // Bytes of the body.
    virtual std::size_t GetSize() const = 0;
    // Writes the body at the writer's position.
    virtual void Serialize(CByteWriter& writer) const = 0;
    // Reads a body; `body` is everything after the kind and the version.
    virtual void OnDeserialize(std::span<const std::uint8_t> body) = 0;

    // The whole blob: kind, version, body; GetSize() + 8 bytes.
    std::vector<std::uint8_t> Serialize() const;
    // A blob of 7 bytes or fewer is not read and the object keeps its contents;
    // otherwise kind and version are stored and the rest goes to OnDeserialize.
    void Deserialize(std::span<const std::uint8_t> blob);

    // A count or length as the int32 the blob carries; "Overflow converting types
    // of different sizes" when it does not fit.
    static std::int32_t ToInt32Count(std::size_t count);

protected:
    void SetHeader(std::int32_t kind, std::int32_t version) noexcept
    {
        m_kind = kind;
        m_version = version;
    }

private:
    std::int32_t m_kind;
    std::int32_t m_version;
};

// Reads a blob's body, checking the bytes that remain before every read, so a
// short, long or hostile body ends in one of these texts:
//   "The message is smaller than expected."         a read needs more than remains
//   "The buffer was larger than expected"           bytes are left at the end
//   "String size out of range in protocol"          a string length out of its range
//   "Overflow converting types of different sizes"  a negative count
class CBlobReader {
public:
    explicit CBlobReader(std::span<const std::uint8_t> body) noexcept : m_reader(body) {}

    std::size_t Remaining() const noexcept { return m_reader.Remaining(); }

    std::int32_t ReadInt32();
    std::uint8_t ReadUInt8();
    // An int32 length in UTF-16 units between 0 and `maxUnits`, then the units.
    std::u16string ReadString(std::int32_t maxUnits);
    // An int32 count of records of `recordSize` bytes each. The count is refused
    // when negative or when its records (computed in 64 bits) need more bytes
    // than remain, so a caller may allocate for it.
    std::size_t ReadCount(std::size_t recordSize);
    // Raises unless `bytes` more bytes remain; `operation` names the read.
    void Require(std::uint64_t bytes, const char* operation) const;
    // Raises when bytes remain; `operation` names the reader that finished.
    void RequireEnd(const char* operation) const;

    // The underlying reader, for record readers after a Require of their size.
    CByteReader& Bytes() noexcept { return m_reader; }

private:
    CByteReader m_reader;
};
