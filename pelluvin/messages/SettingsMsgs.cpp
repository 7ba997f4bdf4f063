#include "pelluvin/messages/SettingsMsgs.h"

#include "common/ByteStream.h"
#include "common/ErrorReporting.h"
#include "common/CheckedConvert.h"
#include "pelluvin/messages/MsgReader.h"
#include "pelluvin/messages/MsgWriter.h"
#include "pelluvin/messages/WireLimits.h"

void CMonitorSettingsMsgBase::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    Text.clear();
    CMsgReader reader(length, body);
    if (reader.Guard(4 + 4 + 1 + m_recordSize)) {
        reader.ReadString(Text);
        SettingsId = reader.ReadInt32();
        Enabled = reader.ReadFlag();
        CByteReader record(reader.ReadRecord(m_recordSize));
        Record = m_recordSize == MonitorSettingsRecord::kSize ? MonitorSettingsRecord::Read(record)
                                                             : MonitorSettingsRecord::ReadShort(record);
    }
    reader.Finish(MSG_AT(m_deserializeSite));
}

void CMonitorSettingsMsgBase::WriteFields(CMsgWriter& writer) const
{
    writer.WriteString(Text);
    writer.WriteInt32(SettingsId);
    writer.WriteFlag(Enabled);
    CByteWriter record;
    if (m_recordSize == MonitorSettingsRecord::kSize) {
        Record.Write(record);
    } else {
        Record.WriteShort(record);
    }
    writer.WriteBytes(record.Take());
}

void CSetTraceLogSettingsMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    Text.clear();
    CMsgReader reader(length, body);
    if (reader.Guard(4 + 4 + TraceLogSettingsRecord::kSize)) {
        reader.ReadString(Text);
        SettingsId = reader.ReadInt32();
        CByteReader record(reader.ReadRecord(TraceLogSettingsRecord::kSize));
        Record = TraceLogSettingsRecord::Read(record);
    }
    reader.Finish(MSG_AT("CSetTraceLogSettingsMsg::Deserialize"));
}

void CSetTraceLogSettingsMsg::WriteFields(CMsgWriter& writer) const
{
    writer.WriteString(Text);
    writer.WriteInt32(SettingsId);
    writer.WriteBytes(Record.ToBytes());
}

void CEnableMonitorMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    CMsgReader reader(length, body);
    if (reader.Guard(1)) Enable = reader.ReadFlag();
    reader.Finish(MSG_AT("CEnableMonitorMsg::Deserialize"));
}

void CEnableMonitorMsg::WriteFields(CMsgWriter& writer) const { writer.WriteFlag(Enable); }

void CSetPolicyMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    if (body == nullptr) return;
    Text.clear();
    Entries.clear();
    CMsgReader reader(length, body);
    reader.ReadString(Text);
    const std::size_t count = reader.ReadCount(CMsgReader::Count::Unsigned, 16);
    Entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        PolicyEntry entry;
        entry.Kind = reader.ReadInt32();
        entry.SettingsId = reader.ReadInt32();
        entry.Enabled = reader.ReadInt32();
        const std::int32_t payloadLength = reader.ReadInt32();
        // A negative length could never be there, like one beyond the body.
        if (payloadLength < 0) ThrowSanityFailure(MSG_AT("ReadBinary"), kMsgSmallerThanExpected);
        const auto payload = reader.ReadRecord(static_cast<std::size_t>(payloadLength));
        entry.Payload.assign(payload.begin(), payload.end());
        Entries.push_back(std::move(entry));
    }
    reader.Finish(MSG_AT("CSetPolicyMsg::Deserialize"));
}

void CSetPolicyMsg::WriteFields(CMsgWriter& writer) const
{
    writer.WriteString(Text);
    writer.WriteInt32(checked_convert<std::int32_t>(Entries.size()));
    for (const auto& entry : Entries) {
        writer.WriteInt32(entry.Kind);
        writer.WriteInt32(entry.SettingsId);
        writer.WriteInt32(entry.Enabled);
        writer.WriteInt32(checked_convert<std::int32_t>(entry.Payload.size()));
        writer.WriteBytes(entry.Payload);
    }
}

void CConfigureClientMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    Values.clear();
    CMsgReader reader(length, body);
    if (reader.Guard(4)) reader.ReadNarrowMap(Values);
    reader.Finish(MSG_AT("CConfigureClientMsg::Deserialize"));
}

void CConfigureClientMsg::WriteFields(CMsgWriter& writer) const { writer.WriteNarrowMap(Values); }

void CClientLoggingMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    if (body == nullptr) return;
    CMsgReader reader(length, body);
    const std::size_t count = reader.ReadCount(CMsgReader::Count::Unsigned, 8);
    Levels.clear();
    Levels.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::pair<std::u16string, std::u16string> level;
        reader.ReadString(level.first);
        reader.ReadString(level.second);
        Levels.push_back(std::move(level));
    }
    reader.Finish(MSG_AT("CClientLoggingMsg::Deserialize"));
}

void CClientLoggingMsg::WriteFields(CMsgWriter& writer) const
{
    writer.WriteInt32(checked_convert<std::int32_t>(Levels.size()));
    for (const auto& [level, logger] : Levels) {
        writer.WriteString(level);
        writer.WriteString(logger);
    }
}

void CUDPPortMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    if (body == nullptr) return;
    CMsgReader reader(length, body);
    Port = reader.ReadInt32();
    reader.Finish(MSG_AT("CUDPPortMsg::Deserialize"));
}

void CUDPPortMsg::WriteFields(CMsgWriter& writer) const { writer.WriteInt32(Port); }
