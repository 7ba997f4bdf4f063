#include "kestrovaqx/config/MonitorSettings.h"

#include <cerrno>
#include <ctime>

#include "common/ByteStream.h"
#include "common/ErrorReporting.h"
#include "kestrovaqx/config/TimeOfDay.h"
#include "platform/base/Clock.h"

MonitorSettingsRecord MonitorSettingsRecord::Read(CByteReader& reader)
{
    reader.Require(kSize);
    MonitorSettingsRecord r = ReadShort(reader);
    r.EnableHourlyDetail = reader.ReadInt32();
    return r;
}

MonitorSettingsRecord MonitorSettingsRecord::ReadShort(CByteReader& reader)
{
    reader.Require(kShortSize);
    MonitorSettingsRecord r;
    r.MonitorId = reader.ReadInt32();
    r.SendLogsToServer = reader.ReadInt32();
    reader.Skip(4);
    const std::uint64_t low = reader.ReadUInt32();
    const std::uint64_t high = reader.ReadUInt32();
    r.SendLogsTime = (high << 32) | low;
    r.EnableUserActivity = reader.ReadInt32();
    return r;
}

void MonitorSettingsRecord::Write(CByteWriter& writer) const
{
    WriteShort(writer);
    writer.WriteInt32(EnableHourlyDetail);
}

void MonitorSettingsRecord::WriteShort(CByteWriter& writer) const
{
    writer.WriteInt32(MonitorId);
    writer.WriteInt32(SendLogsToServer);
    writer.WriteInt32(0);
    writer.WriteUInt32(static_cast<std::uint32_t>(SendLogsTime));
    writer.WriteUInt32(static_cast<std::uint32_t>(SendLogsTime >> 32));
    writer.WriteInt32(EnableUserActivity);
}

MonitorSettingsRecord MonitorSettingsRecord::FromBytes(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() != kSize) {
        ThrowSanityFailure(QX_HERE, u"A record of {0:%I64u} bytes is not a MonitorSettingsRecord of {1:%I64u} bytes",
                           static_cast<std::uint64_t>(bytes.size()), static_cast<std::uint64_t>(kSize));
    }
    CByteReader reader(bytes);
    return Read(reader);
}

std::vector<std::uint8_t> MonitorSettingsRecord::ToBytes() const
{
    CByteWriter writer;
    Write(writer);
    return writer.Take();
}

CMonitorSettings::CMonitorSettings(std::int32_t id)
    : m_id(id), m_enabled(false), m_sendDataToServer(false), m_sendMinute(0), m_sendSecond(0)
{
}

CMonitorSettings::CMonitorSettings(std::int32_t id, bool enabled, const MonitorSettingsRecord& record)
    : m_id(id), m_enabled(enabled), m_sendDataToServer(record.SendLogsToServer != 0),
      m_collectUserActivityData(record.EnableUserActivity != 0), m_hourlyDetail(record.EnableHourlyDetail != 0)
{
    FileTimeToTimeOfDay(record.SendLogsTime, m_sendHour, m_sendMinute, m_sendSecond);
}

FILETIME CMonitorSettings::GetSendDataTime(FILETIME& out) const
{
    TimeOfDayToFileTime(m_sendHour, m_sendMinute, m_sendSecond, out);
    return out;
}

void CMonitorSettings::SetSendDataTime(FILETIME time) { FileTimeToTimeOfDay(time, m_sendHour, m_sendMinute, m_sendSecond); }

namespace {

// The moment of the day's local calendar date at the send time. The daylight-saving
// flag is left to mktime, so the answer is right also on the day of a change.
std::int64_t AtLocalTime(std::tm day, std::uint8_t hour, std::uint8_t minute, std::uint8_t second)
{
    day.tm_hour = hour;
    day.tm_min = minute;
    day.tm_sec = second;
    day.tm_isdst = -1;
    errno = 0;
    const std::time_t result = std::mktime(&day);
    if (result == static_cast<std::time_t>(-1) && errno != 0) ThrowSanityFailure(QX_HERE, u"mktime failed with {0:%i}", errno);
    return static_cast<std::int64_t>(result);
}

} // namespace

std::int64_t CMonitorSettings::GetLastSendLogsTime(std::int64_t now) const
{
    if (now == 0) now = plat::Clock().NowUnixSeconds();
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm local{};
    errno = 0;
    if (::localtime_r(&t, &local) == nullptr) ThrowSanityFailure(QX_HERE, u"localtime_s failed with {0:%i}", errno);

    const std::int64_t today = AtLocalTime(local, m_sendHour, m_sendMinute, m_sendSecond);
    if (today < now) return today;
    std::tm yesterday = local;
    yesterday.tm_mday -= 1; // mktime carries it into the previous month or year
    return AtLocalTime(yesterday, m_sendHour, m_sendMinute, m_sendSecond);
}

MonitorSettingsRecord CMonitorSettings::GetRecord(MonitorSettingsRecord& out) const
{
    out = MonitorSettingsRecord{};
    out.MonitorId = m_id;
    out.SendLogsToServer = m_sendDataToServer ? 1 : 0;
    GetSendDataTime(out.SendLogsTime);
    out.EnableUserActivity = m_collectUserActivityData ? 1 : 0;
    out.EnableHourlyDetail = m_hourlyDetail ? 1 : 0;
    return out;
}
