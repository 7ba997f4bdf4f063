#pragma once
// The enforced power profile as one blob, for the power property page: its
// description, three flags, its tasks and its schemes. The service writes it from
// a CProfileSettings; the page reads it back.
//
// Body (after kind 1 and version 1): int32 n, n UTF-16 units of description,
// ShowTaskBarIcon, AllowCustomScheme, RequirePasswordOnWake (a byte each), int32
// task count, the 1104-byte task records (ProfileTaskSettings), int32 scheme
// count, the 240-byte scheme records (ProfileSchemeRecord).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kestrovaqx/config/ProfileTaskSettings.h"
#include "kestrovaqx/config/SchemeGuid.h"
#include "kestrovaqx/config/SerializableObject.h"

class CProfileSettings;
class CQuorlanPowerScheme;

// What the property page shows of one scheme. Its 240-byte record: int32 Id at 0,
// the name in 32 UTF-16 units at 4 (at most 31 and a NUL), the four mains
// time-outs at 68 and the four battery time-outs at 84 (each standby, monitors,
// disks, hibernate), zeros from 100, the GUID's 16 bytes at 224. A time-out of -1
// leaves the machine's setting as it is.
struct ProfileSchemeRecord {
    static constexpr std::size_t kSize = 240;
    static constexpr std::size_t kNameUnits = 32;

    struct TimeOuts {
        std::int32_t StandbyAfter = 0;
        std::int32_t MonitorsOffAfter = 0;
        std::int32_t DisksOffAfter = 0;
        std::int32_t HibernateAfter = 0;
        friend bool operator==(const TimeOuts&, const TimeOuts&) = default;
    };

    std::int32_t Id = 0;
    std::u16string Name; // at most kNameUnits - 1 units, never ending inside a surrogate pair
    TimeOuts AC;
    TimeOuts DC;
    CSchemeGuid Guid;

    friend bool operator==(const ProfileSchemeRecord&, const ProfileSchemeRecord&) = default;

    static ProfileSchemeRecord FromScheme(const CQuorlanPowerScheme& scheme);
    // The reader must hold kSize bytes.
    static ProfileSchemeRecord Read(CByteReader& reader);
    void Write(CByteWriter& writer) const;
};

class CSerializableProfile : public CSerializableObject {
public:
    static constexpr std::int32_t kKind = 1;
    static constexpr std::int32_t kVersion = 1;
    // The longest description a reader takes, in UTF-16 units.
    static constexpr std::int32_t kMaxDescriptionUnits = 2097144;

    CSerializableProfile() noexcept : CSerializableObject(kKind, kVersion) {}
    // Every task and every scheme of the profile, in list order.
    explicit CSerializableProfile(const CProfileSettings& profile);

    std::u16string Description;
    bool ShowTaskBarIcon = false;
    bool AllowCustomScheme = false;
    bool RequirePasswordOnWake = false;
    std::vector<ProfileTaskSettings> Tasks;
    std::vector<ProfileSchemeRecord> Schemes;

    std::size_t GetSize() const override;
    using CSerializableObject::Serialize;
    void Serialize(CByteWriter& writer) const override;
    // Refuses a blob of another kind before touching anything. Otherwise empties
    // both lists and reads; on a fault the fields and lists keep what was read
    // before it. A task's time of day comes back without seconds.
    void OnDeserialize(std::span<const std::uint8_t> body) override;
};
