#include "kestrovaqx/Store/Version4Rollup.h"

#include <bit>
#include <ctime>

#include "common/ByteStream.h"
#include "common/ErrorReporting.h"

namespace {

float Hours(std::int64_t seconds) noexcept { return static_cast<float>(seconds) / 3600.0f; }

void WriteFloat(CByteWriter& writer, float value) { writer.WriteUInt32(std::bit_cast<std::uint32_t>(value)); }

} // namespace

std::array<std::uint8_t, Version4RollupRecord::kSize> Version4RollupRecord::ToBytes() const
{
    CByteWriter writer(kSize);
    writer.WriteUInt8(Day);
    writer.WriteUInt8(Month);
    writer.WriteUInt16(Year);
    for (float value : {CPUOn, CPUSuspend, CPUHibernate, CPUOff, DisplayOn, Reserved1, DisplayOff, UserIdle,
                        UserActive, CPUUnknown, Reserved2}) {
        WriteFloat(writer, value);
    }
    writer.WriteInt32(HourOfDay);
    std::array<std::uint8_t, kSize> bytes{};
    std::copy(writer.Data().begin(), writer.Data().end(), bytes.begin());
    return bytes;
}

Version4RollupRecord Version4RollupRecord::FromBytes(std::span<const std::uint8_t, kSize> bytes)
{
    CByteReader reader(bytes);
    Version4RollupRecord record;
    record.Day = reader.ReadUInt8();
    record.Month = reader.ReadUInt8();
    record.Year = reader.ReadUInt16();
    for (float* value : {&record.CPUOn, &record.CPUSuspend, &record.CPUHibernate, &record.CPUOff, &record.DisplayOn,
                         &record.Reserved1, &record.DisplayOff, &record.UserIdle, &record.UserActive,
                         &record.CPUUnknown, &record.Reserved2}) {
        *value = std::bit_cast<float>(reader.ReadUInt32());
    }
    record.HourOfDay = reader.ReadInt32();
    return record;
}

Version4RollupRecord AsVersion4Rollup(const CRollupRecord& record, bool hourly)
{
    constexpr std::int64_t kLastConvertible = 32535215999; // 3000-12-31 23:59:59 UTC, as localtime_s
    const std::time_t start = static_cast<std::time_t>(record.StartTime);
    std::tm local{};
    if (record.StartTime < 0 || record.StartTime > kLastConvertible || ::localtime_r(&start, &local) == nullptr) {
        ThrowSanityFailureA(QX_HERE, "Call to localtime_s failed.");
    }
    // Where the clocks move by half an hour, an hour may begin at hh:30.
    if (CRollupRecord::ClosestRollupTime(record.StartTime, true) != record.StartTime) {
        ThrowSanityFailureA(QX_HERE, "Invalid record start point");
    }

    Version4RollupRecord converted;
    converted.Day = static_cast<std::uint8_t>(local.tm_mday);
    converted.Month = static_cast<std::uint8_t>(local.tm_mon + 1);
    converted.Year = static_cast<std::uint16_t>(local.tm_year + 1900);
    if (hourly) {
        const std::int32_t hourOfDay = local.tm_hour + 1;
        if (hourOfDay < 1 || hourOfDay > 24) {
            ThrowSanityFailure(QX_HERE, u"Invalid hourly rollup Hour Of Day of {0:%i}", hourOfDay);
        }
        converted.HourOfDay = hourOfDay;
    } else {
        // A day that starts at 01:00 is still a whole day: the server gets hour 0.
        if (CRollupRecord::ClosestRollupTime(record.StartTime, false) != record.StartTime) {
            ThrowSanityFailure(QX_HERE, u"Invalid daily rollup Hour Of Day of {0:%i}", local.tm_hour);
        }
        converted.HourOfDay = 0;
    }
    converted.CPUOn = Hours(record.CPUOn);
    converted.CPUSuspend = Hours(record.CPUSuspend);
    converted.CPUHibernate = Hours(record.CPUHibernate);
    converted.CPUOff = Hours(record.CPUOff);
    converted.DisplayOn = Hours(record.DisplayOn);
    converted.DisplayOff = Hours(record.DisplayOff);
    converted.UserIdle = Hours(record.UserIdle);
    converted.UserActive = Hours(record.UserActive);
    converted.CPUUnknown = Hours(record.CPUUnknown);
    return converted;
}
