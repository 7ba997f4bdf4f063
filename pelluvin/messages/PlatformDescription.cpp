#include "pelluvin/messages/PlatformDescription.h"

#include <algorithm>

#include "common/ByteStream.h"
#include "pelluvin/messages/MsgReader.h"
#include "pelluvin/messages/MsgWriter.h"
#include "platform/base/Text.h"

void PlatformDescription::Set(Field field, std::u16string_view text)
{
    const std::u16string_view upToNul = text.substr(0, text.find(u'\0'));
    m_fields[field] = plat::CutToUnits(upToNul, kCapacity[field] - 1);
}

void PlatformDescription::Clear()
{
    for (auto& field : m_fields) field.clear();
}

std::array<std::uint8_t, PlatformDescription::kImageSize> PlatformDescription::ToImage() const
{
    CByteWriter writer;
    for (std::size_t f = 0; f < kFieldCount; ++f) writer.WriteFixedUtf16(m_fields[f], kCapacity[f]);
    const auto bytes = writer.Take();
    std::array<std::uint8_t, kImageSize> image{};
    std::copy(bytes.begin(), bytes.end(), image.begin());
    return image;
}

PlatformDescription PlatformDescription::FromImage(std::span<const std::uint8_t, kImageSize> image)
{
    PlatformDescription description;
    CByteReader reader(image);
    for (std::size_t f = 0; f < kFieldCount; ++f) {
        description.Set(static_cast<Field>(f), reader.ReadFixedUtf16(kCapacity[f]));
    }
    return description;
}

void PlatformDescription::Read(CMsgReader& reader)
{
    for (Field f : kWireOrder) Set(f, reader.ReadFixedText(kCapacity[f]));
}

void PlatformDescription::Write(CMsgWriter& writer) const
{
    for (Field f : kWireOrder) writer.WriteFixedText(m_fields[f], kCapacity[f]);
}

static_assert([] {
    std::size_t units = 0;
    for (std::size_t c : PlatformDescription::kCapacity) units += c;
    return 2 * units == PlatformDescription::kImageSize;
}());
