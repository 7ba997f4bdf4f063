#include "pelluvin/messages/MsgWriter.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/CheckedConvert.h"
#include "platform/base/Text.h"

std::span<const std::uint8_t> CMsgWriter::Data() const noexcept
{
    if (!m_bytes) return {};
    return std::span<const std::uint8_t>(m_bytes->Data()).first(std::min(m_size, m_bytes->Data().size()));
}

void CMsgWriter::WriteUInt8(std::uint8_t value)
{
    if (m_bytes) m_bytes->WriteUInt8(value);
    m_size += 1;
}

void CMsgWriter::WriteInt32(std::int32_t value)
{
    if (m_bytes) m_bytes->WriteInt32(value);
    m_size += 4;
}

void CMsgWriter::WriteInt64(std::int64_t value)
{
    if (m_bytes) m_bytes->WriteInt64(value);
    m_size += 8;
}

void CMsgWriter::WriteBytes(std::span<const std::uint8_t> bytes)
{
    if (m_bytes) m_bytes->WriteBytes(bytes);
    m_size += bytes.size();
}

void CMsgWriter::WriteVersion(const ClientVersion& version)
{
    WriteUInt8(version.major);
    WriteUInt8(version.minor);
    WriteUInt8(version.revision);
    WriteUInt8(0);
    WriteInt32(version.build);
}

void CMsgWriter::WriteString(std::u16string_view text)
{
    WriteInt32(checked_convert<std::int32_t>(text.size()));
    if (m_bytes) {
        for (char16_t unit : text) m_bytes->WriteUInt16(unit);
    }
    m_size += 2 * text.size();
}

void CMsgWriter::WriteNarrowString(std::u16string_view text)
{
    const std::string narrow = plat::Utf16ToAnsi(text);
    WriteInt32(checked_convert<std::int32_t>(narrow.size()));
    WriteBytes(AsBytes(narrow));
}

void CMsgWriter::WriteFixedText(std::u16string_view text, std::size_t capacity)
{
    const std::u16string_view held = text.substr(0, text.find(u'\0'));
    WriteString(plat::CutToUnits(held, capacity == 0 ? 0 : capacity - 1));
}

void CMsgWriter::WriteNarrowMap(const std::map<std::u16string, std::u16string>& map)
{
    // The order is that of the narrow keys, which need not be that of the UTF-16 ones.
    std::vector<std::pair<std::string, std::string>> entries;
    entries.reserve(map.size());
    for (const auto& [key, value] : map) entries.emplace_back(plat::Utf16ToAnsi(key), plat::Utf16ToAnsi(value));
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    WriteInt32(checked_convert<std::int32_t>(entries.size()));
    for (const auto& [key, value] : entries) {
        WriteInt32(checked_convert<std::int32_t>(key.size()));
        WriteBytes(AsBytes(key));
        WriteInt32(checked_convert<std::int32_t>(value.size()));
        WriteBytes(AsBytes(value));
    }
}
