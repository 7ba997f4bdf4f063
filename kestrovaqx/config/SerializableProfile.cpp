#include "kestrovaqx/config/SerializableProfile.h"

#include "common/ErrorReporting.h"
#include "platform/base/Text.h"

namespace {

constexpr std::size_t kFlagsAndCounts = 3 + 4 + 4;
constexpr std::size_t kSchemeZerosSize = 124;
constexpr FILETIME kTicksPerMinute = 60ull * 10'000'000ull;

void WriteTimeOuts(CByteWriter& writer, const ProfileSchemeRecord::TimeOuts& t)
{
    writer.WriteInt32(t.StandbyAfter);
    writer.WriteInt32(t.MonitorsOffAfter);
    writer.WriteInt32(t.DisksOffAfter);
    writer.WriteInt32(t.HibernateAfter);
}

ProfileSchemeRecord::TimeOuts ReadTimeOuts(CByteReader& reader)
{
    ProfileSchemeRecord::TimeOuts t;
    t.StandbyAfter = reader.ReadInt32();
    t.MonitorsOffAfter = reader.ReadInt32();
    t.DisksOffAfter = reader.ReadInt32();
    t.HibernateAfter = reader.ReadInt32();
    return t;
}

} // namespace

ProfileSchemeRecord ProfileSchemeRecord::Read(CByteReader& reader)
{
    ProfileSchemeRecord r;
    r.Id = reader.ReadInt32();
    // A record without a NUL still gives a name that a writer keeps as it is.
    r.Name = reader.ReadTerminatedUtf16(kNameUnits);
    r.AC = ReadTimeOuts(reader);
    r.DC = ReadTimeOuts(reader);
    reader.Skip(kSchemeZerosSize);
    std::array<std::uint8_t, 16> guid{};
    reader.ReadBytes(guid);
    r.Guid = CSchemeGuid::FromBytes(guid);
    return r;
}

void ProfileSchemeRecord::Write(CByteWriter& writer) const
{
    writer.WriteInt32(Id);
    writer.WriteFixedUtf16(Name, kNameUnits);
    WriteTimeOuts(writer, AC);
    WriteTimeOuts(writer, DC);
    writer.WriteZeros(kSchemeZerosSize);
    const auto guid = Guid.ToBytes();
    writer.WriteBytes(guid);
}

std::size_t CSerializableProfile::GetSize() const
{
    return 4 + 2 * Description.size() + kFlagsAndCounts + ProfileTaskSettings::kRecordSize * Tasks.size() +
           ProfileSchemeRecord::kSize * Schemes.size();
}

void CSerializableProfile::Serialize(CByteWriter& writer) const
{
    writer.WriteInt32(ToInt32Count(Description.size()));
    for (char16_t c : Description) writer.WriteUInt16(c);
    writer.WriteUInt8(ShowTaskBarIcon ? 1 : 0);
    writer.WriteUInt8(AllowCustomScheme ? 1 : 0);
    writer.WriteUInt8(RequirePasswordOnWake ? 1 : 0);
    writer.WriteInt32(ToInt32Count(Tasks.size()));
    for (const auto& task : Tasks) task.Write(writer);
    writer.WriteInt32(ToInt32Count(Schemes.size()));
    for (const auto& scheme : Schemes) scheme.Write(writer);
}

void CSerializableProfile::OnDeserialize(std::span<const std::uint8_t> body)
{
    if (GetKind() != kKind) {
        const std::int32_t kind = GetKind();
        SetHeader(kKind, kVersion);
        ThrowSanityFailure(QX_HERE, u"A blob of kind {0:%d} is not a profile", kind);
    }
    Tasks.clear();
    Schemes.clear();
    if (body.size() <= 2) return;

    CBlobReader reader(body);
    Description = reader.ReadString(kMaxDescriptionUnits);
    ShowTaskBarIcon = reader.ReadUInt8() != 0;
    AllowCustomScheme = reader.ReadUInt8() != 0;
    RequirePasswordOnWake = reader.ReadUInt8() != 0;

    const std::size_t tasks = reader.ReadCount(ProfileTaskSettings::kRecordSize);
    Tasks.reserve(tasks);
    for (std::size_t i = 0; i < tasks; ++i) {
        ProfileTaskSettings task = ProfileTaskSettings::Read(reader.Bytes());
        // A task's time counts to the minute; seconds and anything finer are dropped.
        task.TimeOfDay -= task.TimeOfDay % kTicksPerMinute;
        Tasks.push_back(std::move(task));
    }

    const std::size_t schemes = reader.ReadCount(ProfileSchemeRecord::kSize);
    Schemes.reserve(schemes);
    for (std::size_t i = 0; i < schemes; ++i) Schemes.push_back(ProfileSchemeRecord::Read(reader.Bytes()));

    reader.RequireEnd("CSerializableProfile::OnDeserialize");
}
