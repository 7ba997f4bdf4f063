#include "pelluvin/messages/NetworkAdapterRecord.h"

#include <algorithm>
#include <string_view>

#include "common/ByteStream.h"
#include "pelluvin/messages/MsgReader.h"
#include "pelluvin/messages/MsgWriter.h"
#include "platform/base/Text.h"

namespace {

struct TextField {
    std::u16string NetworkAdapterRecord::*member;
    std::size_t offset;
    std::size_t capacity;
};

constexpr TextField kTextFields[] = {
    {&NetworkAdapterRecord::AdapterName, 0, 260},   {&NetworkAdapterRecord::Description, 260, 132},
    {&NetworkAdapterRecord::MacAddress, 392, 18},   {&NetworkAdapterRecord::IpAddress, 420, 16},
    {&NetworkAdapterRecord::IpMask, 436, 16},       {&NetworkAdapterRecord::Gateway, 452, 16},
    {&NetworkAdapterRecord::DhcpServer, 468, 16},   {&NetworkAdapterRecord::PrimaryWins, 488, 16},
    {&NetworkAdapterRecord::SecondaryWins, 504, 16},
};

constexpr std::size_t kAdapterTypeOffset = 412;
constexpr std::size_t kDhcpEnabledOffset = 416;
constexpr std::size_t kHasWinsOffset = 484;

} // namespace

void NetworkAdapterRecord::Write(CMsgWriter& writer) const
{
    CByteWriter record(kSize);
    for (const auto& field : kTextFields) {
        std::string text = plat::Utf16ToAnsi(this->*field.member);
        text.resize(std::min(text.find('\0'), field.capacity - 1));
        record.Seek(field.offset);
        record.WriteBytes(AsBytes(text));
    }
    record.Seek(kAdapterTypeOffset);
    record.WriteInt32(AdapterType);
    record.Seek(kDhcpEnabledOffset);
    record.WriteInt32(DhcpEnabled ? 1 : 0);
    record.Seek(kHasWinsOffset);
    record.WriteInt32(HasWins ? 1 : 0);
    writer.WriteBytes(record.Data());
}

NetworkAdapterRecord NetworkAdapterRecord::Read(CMsgReader& reader)
{
    const auto bytes = reader.ReadRecord(kSize);
    CByteReader record(bytes);
    NetworkAdapterRecord adapter;
    for (const auto& field : kTextFields) {
        const std::string_view array(reinterpret_cast<const char*>(bytes.data()) + field.offset, field.capacity);
        adapter.*field.member = plat::AnsiToUtf16(array.substr(0, array.find('\0')));
    }
    record.Seek(kAdapterTypeOffset);
    adapter.AdapterType = record.ReadInt32();
    record.Seek(kDhcpEnabledOffset);
    adapter.DhcpEnabled = record.ReadInt32() != 0;
    record.Seek(kHasWinsOffset);
    adapter.HasWins = record.ReadInt32() != 0;
    return adapter;
}
