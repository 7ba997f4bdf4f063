#include "pelluvin/messages/SerializableAppProtSettings.h"

#include "common/ByteStream.h"
#include "common/ErrorReporting.h"
#include "common/StringHelpers.h"
#include "pelluvin/messages/WireLimits.h"
#include "platform/base/Text.h"

namespace {

// An int32 byte count between 0 and `maxBytes`, then the bytes.
std::string ReadNarrow(CBlobReader& reader, std::size_t maxBytes)
{
    reader.Require(4, "ReadString");
    const std::int32_t count = reader.ReadInt32();
    if (count < 0 || static_cast<std::size_t>(count) > maxBytes) {
        ThrowSanityFailure(MSG_AT("ReadString"), kMsgStringSizeOutOfRange);
    }
    reader.Require(static_cast<std::uint64_t>(count), "ReadString");
    std::string text(static_cast<std::size_t>(count), '\0');
    reader.Bytes().ReadBytes({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    return text;
}

// Items are read one by one, so a count larger than the body fails on the
// first item that is not there instead of making room for it.
void ReadNamedValues(CBlobReader& reader, std::vector<CSerializableAppProtSettings::NamedValue>& list)
{
    const std::int32_t count = reader.ReadInt32();
    for (std::int32_t i = 0; i < count; ++i) {
        CSerializableAppProtSettings::NamedValue item;
        item.Value = reader.ReadInt32();
        item.Text = ReadNarrow(reader, CSerializableAppProtSettings::kMaxValueTextBytes);
        list.push_back(std::move(item));
    }
}

std::size_t NamedValuesSize(const std::vector<CSerializableAppProtSettings::NamedValue>& list)
{
    std::size_t size = 4;
    for (const auto& item : list) size += 8 + item.Text.size();
    return size;
}

void WriteNamedValues(CByteWriter& writer, const std::vector<CSerializableAppProtSettings::NamedValue>& list)
{
    writer.WriteInt32(CSerializableObject::ToInt32Count(list.size()));
    for (const auto& item : list) {
        writer.WriteInt32(item.Value);
        writer.WriteInt32(CSerializableObject::ToInt32Count(item.Text.size()));
        writer.WriteBytes(AsBytes(item.Text));
    }
}

std::u16string UpperName(const std::string& text)
{
    std::u16string name = plat::AnsiToUtf16(text);
    ToUpper(name);
    return name;
}

} // namespace

std::size_t CSerializableAppProtSettings::GetSize() const
{
    std::size_t size = 4 + NamedValuesSize(ListA) + NamedValuesSize(ListB) + 4;
    for (const auto& name : ListC) size += 4 + name.size();
    return size;
}

void CSerializableAppProtSettings::Serialize(CByteWriter& writer) const
{
    writer.WriteInt32(Flag);
    WriteNamedValues(writer, ListA);
    WriteNamedValues(writer, ListB);
    writer.WriteInt32(ToInt32Count(ListC.size()));
    for (const auto& name : ListC) {
        writer.WriteInt32(ToInt32Count(name.size()));
        writer.WriteBytes(AsBytes(name));
    }
}

void CSerializableAppProtSettings::OnDeserialize(std::span<const std::uint8_t> body)
{
    ListA.clear();
    ListB.clear();
    ListC.clear();
    CBlobReader reader(body);
    if (body.size() > 3) {
        Flag = reader.ReadInt32();
        ReadNamedValues(reader, ListA);
        ReadNamedValues(reader, ListB);
        const std::int32_t count = reader.ReadInt32();
        for (std::int32_t i = 0; i < count; ++i) ListC.push_back(ReadNarrow(reader, kMaxWireNarrowBytes));
    }
    reader.RequireEnd("CSerializableAppProtSettings::OnDeserialize");
}

CAppProtSettings CSerializableAppProtSettings::ToAppProtSettings(std::int32_t id, bool enforce) const
{
    CAppProtSettings settings;
    settings.SetId(id);
    settings.SetEnabled(enforce);
    if (Flag == 0) return settings;
    for (const auto& item : ListB) {
        settings.AddAppByName(UpperName(item.Text), item.Value == 0 ? &CProtectedAppSettings::AddWindowTitle
                                                                    : &CProtectedAppSettings::AddWindowClass);
    }
    for (const auto& name : ListC) settings.AddAppByName(UpperName(name), &CProtectedAppSettings::AddExecutableImage);
    return settings;
}
