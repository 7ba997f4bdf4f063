#include "kestrovaqx/Store/Version4Records.h"

#include <ctime>

#include "common/ByteStream.h"
#include "common/ErrorReporting.h"
#include "common/IntlHelper/DateTimeFormatter.h"
#include "platform/base/Clock.h"
#include "platform/base/Text.h"
#include "platform/base/CivilDate.h"

namespace {


// The fields of the record read as UTC.
FILETIME SystemTimeToFileTime(const SYSTEMTIME& time) noexcept
{
    const std::int64_t days = plat::DaysFromCivil(time.wYear, time.wMonth, time.wDay);
    const std::int64_t seconds = days * 86400 + time.wHour * 3600 + time.wMinute * 60 + time.wSecond;
    return plat::FileTimeFromUnixSeconds(seconds) + static_cast<FILETIME>(time.wMilliseconds) * plat::kTicksPerMillisecond;
}

} // namespace

std::array<std::uint8_t, Version4UserRecord::kSize> Version4UserRecord::ToBytes() const
{
    CByteWriter writer(kSize);
    writer.WriteUInt64(Start);
    writer.WriteUInt64(End);
    writer.WriteInt32(UserState);
    std::array<std::uint8_t, kSize> bytes{};
    std::copy(writer.Data().begin(), writer.Data().end(), bytes.begin());
    return bytes;
}

std::array<std::uint8_t, Version4ExceptionRecord::kSize> Version4ExceptionRecord::ToBytes() const
{
    CByteWriter writer(kSize);
    writer.WriteUInt64(Time);
    writer.WriteFixedUtf16(Description, kDescriptionUnits);
    writer.WriteFixedUtf16(User, kUserUnits);
    writer.WriteInt32(Code);
    std::array<std::uint8_t, kSize> bytes{};
    std::copy(writer.Data().begin(), writer.Data().end(), bytes.begin());
    return bytes;
}

Version4UserRecord Version4UserRecord::FromBytes(std::span<const std::uint8_t, kSize> bytes)
{
    CByteReader reader(bytes);
    Version4UserRecord record;
    record.Start = reader.ReadUInt64();
    record.End = reader.ReadUInt64();
    record.UserState = reader.ReadUInt8(); // then padding: no meaning
    return record;
}

Version4ExceptionRecord Version4ExceptionRecord::FromBytes(std::span<const std::uint8_t, kSize> bytes)
{
    CByteReader reader(bytes);
    Version4ExceptionRecord record;
    record.Time = reader.ReadUInt64();
    // A sender's array without a terminator still gives no more than its writer keeps.
    record.Description = reader.ReadTerminatedUtf16(kDescriptionUnits);
    record.User = reader.ReadTerminatedUtf16(kUserUnits);
    record.Code = reader.ReadInt32();
    return record;
}

std::int32_t AsVersion4UserState(std::int32_t state)
{
    switch (state) {
    case StateUnknown: return 3;
    case StateUserActive: return 0;
    case StateUserIdle: return 1;
    default: ThrowSanityFailureA(QX_HERE, "Invalid version 4 user state.");
    }
}

FILETIME UTCToVersion4TimeStamp(std::int64_t seconds)
{
    // The range the Windows run-time converts: 1970 to the end of the year 3000.
    constexpr std::int64_t kLastConvertible = 32535215999; // 3000-12-31 23:59:59 UTC
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (seconds < 0 || seconds > kLastConvertible || ::localtime_r(&time, &local) == nullptr) {
        ThrowSanityFailureA(QX_HERE, "Call to localtime_s failed.");
    }
    SYSTEMTIME systemTime = TmToSYSTEMTIME(local);
    systemTime.wMilliseconds = 0;
    return SystemTimeToFileTime(systemTime);
}

Version4ExceptionRecord AsVersion4Exception(const CExceptionRecord& record)
{
    Version4ExceptionRecord converted;
    converted.Time = UTCToVersion4TimeStamp(record.GetTime().Seconds);
    converted.Description = std::u16string(plat::CutToUnits(record.GetDescription(), CExceptionRecord::kMaxDescription));
    converted.User = std::u16string(plat::CutToUnits(record.GetUser(), CExceptionRecord::kMaxUser));
    converted.Code = record.GetEventCause();
    return converted;
}
