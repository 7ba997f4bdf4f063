#include "pelluvin/messages/MsgReader.h"

#include <string_view>

#include "common/ErrorReporting.h"
#include "pelluvin/messages/WireLimits.h"
#include "platform/base/Text.h"

namespace {

std::span<const std::uint8_t> BodySpan(std::int32_t length, const std::uint8_t* body) noexcept
{
    if (body == nullptr || length <= 0) return {};
    return {body, static_cast<std::size_t>(length)};
}

} // namespace

CMsgReader::CMsgReader(std::int32_t length, const std::uint8_t* body) noexcept
    : m_body(BodySpan(length, body)),
      m_reader(m_body),
      m_missing(body == nullptr && length > 0 ? static_cast<std::size_t>(length) : 0)
{
}

void CMsgReader::Need(std::uint64_t count, const char* step) const
{
    if (count > m_reader.Remaining()) ThrowSanityFailure(MSG_AT(step), kMsgSmallerThanExpected);
}

std::uint8_t CMsgReader::ReadUInt8()
{
    Need(1, "ReadBinary");
    return m_reader.ReadUInt8();
}

std::int32_t CMsgReader::ReadInt32()
{
    Need(4, "ReadBinary");
    return m_reader.ReadInt32();
}

std::int64_t CMsgReader::ReadInt64()
{
    Need(8, "ReadBinary");
    return m_reader.ReadInt64();
}

std::span<const std::uint8_t> CMsgReader::ReadRecord(std::size_t size)
{
    Need(size, "ReadBinary");
    const std::size_t at = m_reader.Position();
    m_reader.Skip(size);
    return m_body.subspan(at, size);
}

ClientVersion CMsgReader::ReadVersion()
{
    CByteReader record(ReadRecord(8));
    ClientVersion version;
    version.major = record.ReadUInt8();
    version.minor = record.ReadUInt8();
    version.revision = record.ReadUInt8();
    record.Skip(1); // padding: no meaning
    version.build = record.ReadInt32();
    return version;
}

void CMsgReader::ReadString(std::u16string& text)
{
    Need(4, "ReadString");
    const std::int32_t count = m_reader.ReadInt32();
    if (count < 0 || count > kMaxWireStringUnits) ThrowSanityFailure(MSG_AT("ReadString"), kMsgStringSizeOutOfRange);
    Need(2 * static_cast<std::uint64_t>(count), "ReadString");
    text.resize(static_cast<std::size_t>(count));
    for (char16_t& unit : text) unit = m_reader.ReadUInt16();
}

void CMsgReader::ReadNarrowString(std::u16string& text)
{
    Need(4, "ReadString");
    const std::int32_t count = m_reader.ReadInt32();
    if (count < 0 || count > kMaxWireNarrowBytes) ThrowSanityFailure(MSG_AT("ReadString"), kMsgStringSizeOutOfRange);
    Need(static_cast<std::uint64_t>(count), "ReadString");
    const auto bytes = ReadRecord(static_cast<std::size_t>(count));
    text = plat::AnsiToUtf16(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::u16string CMsgReader::ReadFixedText(std::size_t capacity)
{
    std::u16string text;
    ReadString(text);
    text.resize(plat::CutToUnits(text, capacity == 0 ? 0 : capacity - 1).size());
    return text;
}

std::size_t CMsgReader::ReadCount(Count kind, std::size_t smallestItem)
{
    const std::int32_t raw = ReadInt32();
    std::uint64_t count = 0;
    if (kind == Count::Unsigned) {
        count = static_cast<std::uint32_t>(raw);
    } else if (raw > 0) {
        count = static_cast<std::uint64_t>(raw);
    }
    // The items could not all be there: the reader would run out of body on the
    // way, so it fails as that read would, before any room is made for them.
    Need(count * smallestItem, "ReadBinary");
    return static_cast<std::size_t>(count);
}

void CMsgReader::ReadNarrowMap(std::map<std::u16string, std::u16string>& map)
{
    const std::size_t count = ReadCount(Count::Signed, 8);
    for (std::size_t i = 0; i < count; ++i) {
        std::u16string key;
        std::u16string value;
        ReadNarrowString(key);
        ReadNarrowString(value);
        map.insert_or_assign(std::move(key), std::move(value));
    }
}

void CMsgReader::Finish(const CSourceLocation& where) const
{
    if (Remaining() > 0) ThrowSanityFailure(where, kMsgLargerThanExpected);
}
