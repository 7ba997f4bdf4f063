#include "pelluvin/messages/WOLMsg.h"

#include "common/CheckedConvert.h"
#include "pelluvin/messages/MsgReader.h"
#include "pelluvin/messages/MsgWriter.h"
#include "pelluvin/messages/WireLimits.h"

void CWOLMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    CMsgReader reader(length, body);
    if (body != nullptr) {
        CWOLMsg read;
        read.SubType = reader.ReadInt32();
        reader.ReadString(read.Text);
        // Every item takes at least its string counts.
        const std::size_t pairs = reader.ReadCount(CMsgReader::Count::Signed, 8);
        read.Addresses.resize(pairs);
        for (auto& [address, mac] : read.Addresses) {
            reader.ReadString(address);
            reader.ReadString(mac);
        }
        const std::size_t names = reader.ReadCount(CMsgReader::Count::Signed, 4);
        read.Names.resize(names);
        for (auto& name : read.Names) reader.ReadString(name);
        read.WaitSeconds = reader.ReadInt32();
        read.Flag = reader.ReadFlag();
        reader.Finish(MSG_AT("CWOLMsg::Deserialize"));
        SubType = read.SubType;
        Text = std::move(read.Text);
        Addresses = std::move(read.Addresses);
        Names = std::move(read.Names);
        WaitSeconds = read.WaitSeconds;
        Flag = read.Flag;
        return;
    }
    reader.Finish(MSG_AT("CWOLMsg::Deserialize"));
}

void CWOLMsg::WriteFields(CMsgWriter& writer) const
{
    writer.WriteInt32(SubType);
    writer.WriteString(Text);
    writer.WriteInt32(checked_convert<std::int32_t>(Addresses.size()));
    for (const auto& [address, mac] : Addresses) {
        writer.WriteString(address);
        writer.WriteString(mac);
    }
    writer.WriteInt32(checked_convert<std::int32_t>(Names.size()));
    for (const auto& name : Names) writer.WriteString(name);
    writer.WriteInt32(WaitSeconds);
    writer.WriteFlag(Flag);
}
