#include "kestrovaqx/config/ProfileTaskSettings.h"

#include "common/ByteStream.h"
#include "common/ErrorReporting.h"
#include "platform/base/Text.h"

ProfileTaskSettings ProfileTaskSettings::Read(CByteReader& reader)
{
    reader.Require(kRecordSize);
    ProfileTaskSettings t;
    t.Kind = reader.ReadInt32();
    t.WakeClientForChange = reader.ReadInt32();
    reader.Skip(4);
    t.TimeOfDay = reader.ReadUInt64();
    reader.Skip(24);
    t.DaysOfWeek = reader.ReadUInt8();
    reader.Skip(3);
    t.UseCustomSchemeIfAllowed = reader.ReadInt32();
    t.SchemeId = reader.ReadInt32();
    t.AllowUserSkip = reader.ReadInt32();
    t.AllowUserDelay = reader.ReadInt32();
    t.CloseAllApps = reader.ReadInt32();
    t.MaxDelayHours = reader.ReadInt32();
    t.MessageDisplayMinutes = reader.ReadInt32();
    t.PowerState = reader.ReadInt32();
    t.Message = reader.ReadTerminatedUtf16(kMessageUnits);
    return t;
}

void ProfileTaskSettings::Write(CByteWriter& writer) const
{
    writer.WriteInt32(Kind);
    writer.WriteInt32(WakeClientForChange);
    writer.WriteZeros(4);
    writer.WriteUInt64(TimeOfDay);
    writer.WriteZeros(24);
    writer.WriteUInt8(DaysOfWeek);
    writer.WriteZeros(3);
    writer.WriteInt32(UseCustomSchemeIfAllowed);
    writer.WriteInt32(SchemeId);
    writer.WriteInt32(AllowUserSkip);
    writer.WriteInt32(AllowUserDelay);
    writer.WriteInt32(CloseAllApps);
    writer.WriteInt32(MaxDelayHours);
    writer.WriteInt32(MessageDisplayMinutes);
    writer.WriteInt32(PowerState);
    writer.WriteFixedUtf16(Message, kMessageUnits);
}

ProfileTaskSettings ProfileTaskSettings::FromBytes(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() != kRecordSize) {
        ThrowSanityFailure(QX_HERE, u"A task record of {0:%I64u} bytes is not {1:%I64u} bytes long",
                           static_cast<std::uint64_t>(bytes.size()), static_cast<std::uint64_t>(kRecordSize));
    }
    CByteReader reader(bytes);
    return Read(reader);
}

std::vector<std::uint8_t> ProfileTaskSettings::ToBytes() const
{
    CByteWriter writer;
    Write(writer);
    return writer.Take();
}
