#include "common/ByteStream.h"

#include <cstring>

#include "common/ErrorReporting.h"
#include "platform/base/Text.h"

void CByteReader::Require(std::size_t count) const
{
    if (count > Remaining()) {
        ThrowSanityFailure(QX_HERE, u"Record too short: {0:%I64u} bytes needed at offset {1:%I64u}, {2:%I64u} left",
                           static_cast<std::uint64_t>(count), static_cast<std::uint64_t>(m_pos),
                           static_cast<std::uint64_t>(Remaining()));
    }
}

void CByteReader::Seek(std::size_t position)
{
    if (position > m_data.size()) {
        ThrowSanityFailure(QX_HERE, u"Record too short: offset {0:%I64u} lies beyond its {1:%I64u} bytes",
                           static_cast<std::uint64_t>(position), static_cast<std::uint64_t>(m_data.size()));
    }
    m_pos = position;
}

void CByteReader::Skip(std::size_t count)
{
    Require(count);
    m_pos += count;
}

std::uint8_t CByteReader::ReadUInt8()
{
    Require(1);
    return m_data[m_pos++];
}

std::uint16_t CByteReader::ReadUInt16()
{
    Require(2);
    const auto value = static_cast<std::uint16_t>(m_data[m_pos] | (m_data[m_pos + 1] << 8));
    m_pos += 2;
    return value;
}

std::uint32_t CByteReader::ReadUInt32()
{
    Require(4);
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | m_data[m_pos + static_cast<std::size_t>(i)];
    m_pos += 4;
    return value;
}

std::uint64_t CByteReader::ReadUInt64()
{
    Require(8);
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | m_data[m_pos + static_cast<std::size_t>(i)];
    m_pos += 8;
    return value;
}

void CByteReader::ReadBytes(std::span<std::uint8_t> out)
{
    Require(out.size());
    if (!out.empty()) std::memcpy(out.data(), m_data.data() + m_pos, out.size());
    m_pos += out.size();
}

std::u16string CByteReader::ReadFixedUtf16(std::size_t units)
{
    if (units > Remaining() / 2) {
        ThrowSanityFailure(QX_HERE, u"Record too short: {0:%I64u} text units needed at offset {1:%I64u}, {2:%I64u} bytes left",
                           static_cast<std::uint64_t>(units), static_cast<std::uint64_t>(m_pos),
                           static_cast<std::uint64_t>(Remaining()));
    }
    std::u16string text;
    bool ended = false;
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t c = ReadUInt16();
        if (c == 0) ended = true;
        if (!ended) text.push_back(c);
    }
    return text;
}

std::u16string CByteReader::ReadTerminatedUtf16(std::size_t units)
{
    std::u16string text = ReadFixedUtf16(units);
    text.resize(plat::CutToUnits(text, units == 0 ? 0 : units - 1).size());
    return text;
}

void CByteWriter::Seek(std::size_t position)
{
    if (position > m_data.size()) m_data.resize(position, 0);
    m_pos = position;
}

void CByteWriter::Put(const std::uint8_t* bytes, std::size_t count)
{
    if (m_pos + count > m_data.size()) m_data.resize(m_pos + count, 0);
    if (count != 0) std::memcpy(m_data.data() + m_pos, bytes, count);
    m_pos += count;
}

void CByteWriter::WriteUInt8(std::uint8_t value) { Put(&value, 1); }

void CByteWriter::WriteUInt16(std::uint16_t value)
{
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    Put(b, 2);
}

void CByteWriter::WriteUInt32(std::uint32_t value)
{
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(value >> (8 * i));
    Put(b, 4);
}

void CByteWriter::WriteUInt64(std::uint64_t value)
{
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(value >> (8 * i));
    Put(b, 8);
}

void CByteWriter::WriteBytes(std::span<const std::uint8_t> bytes) { Put(bytes.data(), bytes.size()); }

void CByteWriter::WriteZeros(std::size_t count)
{
    if (m_pos + count > m_data.size()) m_data.resize(m_pos + count, 0);
    std::memset(m_data.data() + m_pos, 0, count);
    m_pos += count;
}

void CByteWriter::WriteFixedUtf16(std::u16string_view text, std::size_t units)
{
    if (units == 0) return;
    const std::u16string_view kept = plat::CutToUnits(text.substr(0, text.find(u'\0')), units - 1);
    for (char16_t c : kept) WriteUInt16(c);
    WriteZeros((units - kept.size()) * 2);
}
