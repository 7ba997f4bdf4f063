#include "kestrovaqx/config/SerializableObject.h"

#include <limits>

#include "common/CheckedConvert.h"
#include "common/ErrorReporting.h"

namespace {

constexpr std::size_t kHeaderSize = 8;

// The blob readers' failures name the read that failed, not this file's helper.
CSourceLocation At(const char* operation, std::uint32_t line) { return CSourceLocation{__FILE__, operation, line}; }

} // namespace

std::vector<std::uint8_t> CSerializableObject::Serialize() const
{
    CByteWriter writer(kHeaderSize + GetSize());
    writer.WriteInt32(m_kind);
    writer.WriteInt32(m_version);
    Serialize(writer);
    return writer.Take();
}

void CSerializableObject::Deserialize(std::span<const std::uint8_t> blob)
{
    if (blob.size() < kHeaderSize) return;
    CByteReader header(blob.first(kHeaderSize));
    m_kind = header.ReadInt32();
    m_version = header.ReadInt32();
    OnDeserialize(blob.subspan(kHeaderSize));
}

std::int32_t CSerializableObject::ToInt32Count(std::size_t count) { return checked_convert<std::int32_t>(count); }

std::int32_t CBlobReader::ReadInt32()
{
    Require(4, "ReadBinary");
    return m_reader.ReadInt32();
}

std::uint8_t CBlobReader::ReadUInt8()
{
    Require(1, "ReadBinary");
    return m_reader.ReadUInt8();
}

std::u16string CBlobReader::ReadString(std::int32_t maxUnits)
{
    Require(4, "ReadString");
    const std::int32_t units = m_reader.ReadInt32();
    if (units < 0 || units > maxUnits) {
        ThrowSanityFailure(At("ReadString", __LINE__), u"String size out of range in protocol");
    }
    Require(2 * static_cast<std::uint64_t>(units), "ReadString");
    std::u16string text(static_cast<std::size_t>(units), u'\0');
    for (char16_t& c : text) c = m_reader.ReadUInt16();
    return text;
}

std::size_t CBlobReader::ReadCount(std::size_t recordSize)
{
    const std::int32_t count = ReadInt32();
    if (count < 0) ThrowSanityFailure(At("ReadBinary", __LINE__), u"Overflow converting types of different sizes");
    Require(static_cast<std::uint64_t>(count) * recordSize, "ReadBinary");
    return static_cast<std::size_t>(count);
}

void CBlobReader::Require(std::uint64_t bytes, const char* operation) const
{
    if (bytes > m_reader.Remaining()) ThrowSanityFailure(At(operation, __LINE__), u"The message is smaller than expected.");
}

void CBlobReader::RequireEnd(const char* operation) const
{
    if (m_reader.Remaining() != 0) ThrowSanityFailure(At(operation, __LINE__), u"The buffer was larger than expected");
}
