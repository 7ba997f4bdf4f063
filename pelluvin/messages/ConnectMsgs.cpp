#include "pelluvin/messages/ConnectMsgs.h"

#include <algorithm>

#include "common/ErrorReporting.h"
#include "common/CheckedConvert.h"
#include "pelluvin/messages/MsgReader.h"
#include "pelluvin/messages/MsgWriter.h"
#include "pelluvin/messages/WireLimits.h"

namespace {

template <std::size_t N>
void ReadBytes(CMsgReader& reader, std::array<std::uint8_t, N>& out)
{
    const auto bytes = reader.ReadRecord(N);
    std::copy(bytes.begin(), bytes.end(), out.begin());
}

void ReadStatuses(CMsgReader& reader, std::vector<ClientStatusEntry>& statuses)
{
    const std::size_t count = reader.ReadCount(CMsgReader::Count::Unsigned, ClientStatusEntry::kSize);
    statuses.reserve(count);
    for (std::size_t i = 0; i < count; ++i) statuses.push_back(ClientStatusEntry::Read(reader));
}

void WriteStatuses(CMsgWriter& writer, const std::vector<ClientStatusEntry>& statuses)
{
    writer.WriteInt32(checked_convert<std::int32_t>(statuses.size()));
    for (const auto& entry : statuses) entry.Write(writer);
}

// Bytes of a connect message of either id-and-platform form with empty strings:
// thirteen string counts, then what follows them.
constexpr std::size_t kEmptyStringsSize = 4 * (2 + PlatformDescription::kFieldCount);

} // namespace

ClientStatusEntry ClientStatusEntry::Read(CMsgReader& reader)
{
    ClientStatusEntry entry;
    entry.Kind = reader.ReadInt32();
    entry.SettingsId = reader.ReadInt32();
    entry.Enabled = reader.ReadInt32();
    entry.Error = reader.ReadInt32();
    return entry;
}

void ClientStatusEntry::Write(CMsgWriter& writer) const
{
    writer.WriteInt32(Kind);
    writer.WriteInt32(SettingsId);
    writer.WriteInt32(Enabled);
    writer.WriteInt32(Error);
}

void CClientConnect4Msg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    ClientId.clear();
    ServerId.clear();
    PreferredGroup.clear();
    Platform.Clear();
    Statuses.clear();
    CMsgReader reader(length, body);
    if (reader.Guard(kEmptyStringsSize + 4 + 4 + 1 + 8)) {
        reader.ReadString(ClientId);
        if (ClientId.size() > kMaxIdUnits) {
            ThrowSanityFailure(MSG_AT("CClientConnect4Msg::Deserialize"), u"Client ID too long");
        }
        reader.ReadString(ServerId);
        if (ServerId.size() > kMaxIdUnits) {
            ThrowSanityFailure(MSG_AT("CClientConnect4Msg::Deserialize"), u"Server ID too long");
        }
        Platform.Read(reader);
        ReadStatuses(reader, Statuses);
        HasData = reader.ReadFlag();
        Version = reader.ReadVersion();
        reader.ReadString(PreferredGroup);
    }
    reader.Finish(MSG_AT("CClientConnect4Msg::Deserialize"));
}

void CClientConnect4Msg::WriteFields(CMsgWriter& writer) const
{
    writer.WriteString(ClientId);
    writer.WriteString(ServerId);
    Platform.Write(writer);
    WriteStatuses(writer, Statuses);
    writer.WriteFlag(HasData);
    writer.WriteVersion(Version);
    writer.WriteString(PreferredGroup);
}

void CClientStatus2Msg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    CMsgReader reader(length, body);
    if (reader.Guard(13)) {
        Kind = reader.ReadInt32();
        SettingsId = reader.ReadInt32();
        Error = reader.ReadInt32();
        Enabled = reader.ReadFlag();
    }
    reader.Finish(MSG_AT("CClientStatus2Msg::Deserialize"));
}

void CClientStatus2Msg::WriteFields(CMsgWriter& writer) const
{
    writer.WriteInt32(Kind);
    writer.WriteInt32(SettingsId);
    writer.WriteInt32(Error);
    writer.WriteFlag(Enabled);
}

void CClientStatus3Msg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    Statuses.clear();
    CMsgReader reader(length, body);
    if (reader.Guard(4)) ReadStatuses(reader, Statuses);
    reader.Finish(MSG_AT("CClientStatus3Msg::Deserialize"));
}

void CClientStatus3Msg::WriteFields(CMsgWriter& writer) const { WriteStatuses(writer, Statuses); }

void CClientConnectMsg::ReadFields(CMsgReader& reader)
{
    reader.ReadString(Text);
    Flag = reader.ReadUInt8();
    for (auto& value : Values) value = reader.ReadInt32();
    for (auto& text : Texts) reader.ReadString(text);
    ReadBytes(reader, Record20);
    ReadBytes(reader, Record24);
    LastFlag = reader.ReadUInt8();
}

void CClientConnectMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    CMsgReader reader(length, body);
    if (reader.Guard(kEmptySize)) ReadFields(reader);
    reader.Finish(MSG_AT("CClientConnectMsg::Deserialize"));
}

void CClientConnectMsg::WriteFields(CMsgWriter& writer) const
{
    writer.WriteString(Text);
    writer.WriteUInt8(Flag);
    for (auto value : Values) writer.WriteInt32(value);
    for (const auto& text : Texts) writer.WriteString(text);
    writer.WriteBytes(Record20);
    writer.WriteBytes(Record24);
    writer.WriteUInt8(LastFlag);
}

void CClientConnect2Msg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    CMsgReader reader(length, body);
    if (reader.Guard(kEmptySize + Record8.size() + 4)) {
        ReadFields(reader);
        ReadBytes(reader, Record8);
        reader.ReadString(ExtraText);
    }
    reader.Finish(MSG_AT("CClientConnect2Msg::Deserialize"));
}

void CClientConnect2Msg::WriteFields(CMsgWriter& writer) const
{
    CClientConnectMsg::WriteFields(writer);
    writer.WriteBytes(Record8);
    writer.WriteString(ExtraText);
}

void CClientConnect3Msg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    CMsgReader reader(length, body);
    if (reader.Guard(kEmptyStringsSize + StatusRecord.size() + 1 + 8 + 4)) {
        reader.ReadString(ClientId);
        reader.ReadString(ServerId);
        Platform.Read(reader);
        ReadBytes(reader, StatusRecord);
        HasData = reader.ReadFlag();
        Version = reader.ReadVersion();
        reader.ReadString(Text);
    }
    reader.Finish(MSG_AT("CClientConnect3Msg::Deserialize"));
}

void CClientConnect3Msg::WriteFields(CMsgWriter& writer) const
{
    writer.WriteString(ClientId);
    writer.WriteString(ServerId);
    Platform.Write(writer);
    writer.WriteBytes(StatusRecord);
    writer.WriteFlag(HasData);
    writer.WriteVersion(Version);
    writer.WriteString(Text);
}

void CClientStatusMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    CMsgReader reader(length, body);
    if (reader.Guard(13)) {
        Flag = reader.ReadUInt8();
        for (auto& value : Values) value = reader.ReadInt32();
    }
    reader.Finish(MSG_AT("CClientStatusMsg::Deserialize"));
}

void CClientStatusMsg::WriteFields(CMsgWriter& writer) const
{
    writer.WriteUInt8(Flag);
    for (auto value : Values) writer.WriteInt32(value);
}
