#include "pelluvin/messages/PowerMsgs.h"

#include <algorithm>

#include "common/ByteStream.h"
#include "common/ErrorReporting.h"
#include "common/CheckedConvert.h"
#include "pelluvin/messages/MsgReader.h"
#include "pelluvin/messages/MsgWriter.h"
#include "pelluvin/messages/WireLimits.h"
#include "platform/base/Text.h"

namespace {

// The notice array always ends in a NUL on the sender's side; a full array
// without one is cut so the text stays what a sender could have meant.
std::u16string ReadNotice(CByteReader& record)
{
    return record.ReadTerminatedUtf16(kOrderNoticeUnits);
}

} // namespace

ShutdownOrder ShutdownOrder::Read(CMsgReader& reader)
{
    CByteReader record(reader.ReadRecord(kSize));
    ShutdownOrder order;
    order.Notice = ReadNotice(record);
    order.Force = record.ReadInt32();
    order.CountdownMinutes = record.ReadInt32();
    order.Reboot = record.ReadInt32();
    return order;
}

void ShutdownOrder::Write(CMsgWriter& writer) const
{
    CByteWriter record;
    record.WriteFixedUtf16(Notice, kOrderNoticeUnits);
    record.WriteInt32(Force);
    record.WriteInt32(CountdownMinutes);
    record.WriteInt32(Reboot);
    writer.WriteBytes(record.Take());
}

SuspendOrder SuspendOrder::Read(CMsgReader& reader)
{
    CByteReader record(reader.ReadRecord(kSize));
    SuspendOrder order;
    order.Notice = ReadNotice(record);
    order.CountdownMinutes = record.ReadInt32();
    return order;
}

void SuspendOrder::Write(CMsgWriter& writer) const
{
    CByteWriter record;
    record.WriteFixedUtf16(Notice, kOrderNoticeUnits);
    record.WriteInt32(CountdownMinutes);
    writer.WriteBytes(record.Take());
}

void CShutdownMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    CMsgReader reader(length, body);
    if (reader.Guard(ShutdownOrder::kSize)) Order = ShutdownOrder::Read(reader);
    reader.Finish(MSG_AT("CShutdownMsg::Deserialize"));
}

void CShutdownMsg::WriteFields(CMsgWriter& writer) const { Order.Write(writer); }

void CSuspendOrderMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    CMsgReader reader(length, body);
    if (reader.Guard(SuspendOrder::kSize)) Order = SuspendOrder::Read(reader);
    reader.Finish(MSG_AT(m_deserializeSite));
}

void CSuspendOrderMsg::WriteFields(CMsgWriter& writer) const { Order.Write(writer); }

void CSetProfileMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    CMsgReader reader(length, body);
    if (reader.Guard(4 + kRecordSize)) {
        Value = reader.ReadInt32();
        const auto bytes = reader.ReadRecord(kRecordSize);
        std::copy(bytes.begin(), bytes.end(), Record.begin());
    }
    reader.Finish(MSG_AT("CSetProfileMsg::Deserialize"));
}

void CSetProfileMsg::WriteFields(CMsgWriter& writer) const
{
    writer.WriteInt32(Value);
    writer.WriteBytes(Record);
}

void CEnableProfileMsg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    CMsgReader reader(length, body);
    if (reader.Guard(1)) Enable = reader.ReadFlag();
    reader.Finish(MSG_AT("CEnableProfileMsg::Deserialize"));
}

void CEnableProfileMsg::WriteFields(CMsgWriter& writer) const { writer.WriteFlag(Enable); }

namespace {

// The records a count announces must all be in what remains of the body. When
// they are not, the reader stops at once: the records are not there to be
// skipped, and what follows them cannot be found.
std::size_t ReadRecordCount(CMsgReader& reader, std::size_t recordSize)
{
    const std::uint64_t count = reader.ReadUInt32();
    if (count * recordSize > reader.Remaining()) {
        ThrowSanityFailure(MSG_AT("CSetProfile2Msg::Deserialize"),
                           reader.Remaining() > 0 ? kMsgLargerThanExpected : kMsgSmallerThanExpected);
    }
    return static_cast<std::size_t>(count);
}

} // namespace

void CSetProfile2Msg::Deserialize(std::int32_t length, const std::uint8_t* body)
{
    CMsgReader reader(length, body);
    if (reader.Guard(8)) {
        Text.clear();
        Tasks.clear();
        Schemes.clear();
        reader.ReadString(Text);
        ProfileId = reader.ReadInt32();
        Enforce = reader.ReadFlag();
        reader.ReadString(Description);
        ShowIcon = reader.ReadFlag();
        AllowCustomScheme = reader.ReadFlag();
        RequirePasswordOnWake = reader.ReadFlag();

        const std::size_t taskCount = ReadRecordCount(reader, ProfileTaskSettings::kRecordSize);
        Tasks.reserve(taskCount);
        for (std::size_t i = 0; i < taskCount; ++i) {
            CByteReader record(reader.ReadRecord(ProfileTaskSettings::kRecordSize));
            Tasks.push_back(ProfileTaskSettings::Read(record));
        }

        const std::size_t schemeCount = ReadRecordCount(reader, ServerSchemeRecord::kShortSize);
        Schemes.resize(schemeCount);
        for (auto& scheme : Schemes) {
            const auto bytes = reader.ReadRecord(scheme.size());
            std::copy(bytes.begin(), bytes.end(), scheme.begin());
        }
    }
    reader.Finish(MSG_AT("CSetProfile2Msg::Deserialize"));
}

void CSetProfile2Msg::WriteFields(CMsgWriter& writer) const
{
    writer.WriteString(Text);
    writer.WriteInt32(ProfileId);
    writer.WriteFlag(Enforce);
    writer.WriteString(Description);
    writer.WriteFlag(ShowIcon);
    writer.WriteFlag(AllowCustomScheme);
    writer.WriteFlag(RequirePasswordOnWake);
    writer.WriteInt32(checked_convert<std::int32_t>(Tasks.size()));
    for (const auto& task : Tasks) writer.WriteBytes(task.ToBytes());
    writer.WriteInt32(checked_convert<std::int32_t>(Schemes.size()));
    for (const auto& scheme : Schemes) writer.WriteBytes(scheme);
}

std::vector<ServerSchemeRecord> CSetProfile2Msg::GetServerSchemes() const
{
    std::vector<ServerSchemeRecord> records;
    records.reserve(Schemes.size());
    for (const auto& scheme : Schemes) records.push_back(ServerSchemeRecord::FromWire(scheme));
    return records;
}
