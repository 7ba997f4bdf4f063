#include "kestrovaqx/config/TraceLogSettings.h"

#include "common/ByteStream.h"
#include "common/ErrorReporting.h"

TraceLogSettingsRecord TraceLogSettingsRecord::Read(CByteReader& reader)
{
    reader.Require(kSize);
    TraceLogSettingsRecord r;
    r.Id = reader.ReadInt32();
    r.Level = reader.ReadInt32();
    r.LogSizeLimit = reader.ReadInt32();
    r.LogCountLimit = reader.ReadInt32();
    return r;
}

void TraceLogSettingsRecord::Write(CByteWriter& writer) const
{
    writer.WriteInt32(Id);
    writer.WriteInt32(Level);
    writer.WriteInt32(LogSizeLimit);
    writer.WriteInt32(LogCountLimit);
}

TraceLogSettingsRecord TraceLogSettingsRecord::FromBytes(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() != kSize) {
        ThrowSanityFailure(QX_HERE, u"A record of {0:%I64u} bytes is not a TraceLogSettingsRecord of {1:%I64u} bytes",
                           static_cast<std::uint64_t>(bytes.size()), static_cast<std::uint64_t>(kSize));
    }
    CByteReader reader(bytes);
    return Read(reader);
}

std::vector<std::uint8_t> TraceLogSettingsRecord::ToBytes() const
{
    CByteWriter writer;
    Write(writer);
    return writer.Take();
}

TraceLogSettingsRecord CTraceLogSettings::GetRecord(TraceLogSettingsRecord& out) const
{
    out.Id = m_id;
    out.Level = m_level;
    out.LogSizeLimit = m_logSizeLimit;
    out.LogCountLimit = m_logCountLimit;
    return out;
}
