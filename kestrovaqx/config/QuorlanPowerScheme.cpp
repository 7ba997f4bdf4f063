#include "kestrovaqx/config/QuorlanPowerScheme.h"

#include <algorithm>

#include "common/ByteStream.h"
#include "common/ErrorReporting.h"
#include "platform/base/Text.h"

namespace {

// Record offsets: the first of each pair is the value on mains power, the
// second (given as the distance from the first) the value on battery.
constexpr std::size_t kIdOffset = 0;
constexpr std::size_t kNameOffset = 4;
constexpr std::size_t kNameUnits = 32;
constexpr std::size_t kStandby = 68, kMonitorsOff = 72, kDisksOff = 76, kHibernate = 80, kTimeoutBattery = 16;
constexpr std::size_t kWireless = 100, kUSB = 108, kHybrid = 116, kPCI = 124, kSearch = 132, kAdaptive = 140,
                      kMedia = 148, kPowerButton = 156, kSleepButton = 164, kLid = 172, kStartMenu = 180,
                      kMinProcessor = 188, kMaxProcessor = 196, kEnumBattery = 4;
constexpr std::size_t kSleepTimerEnabled = 204, kIdleThreshold = 208, kCPUThreshold = 212, kDiskThreshold = 216,
                      kNetworkThreshold = 220, kGuidOffset = 224;

std::int32_t Shifted(std::int32_t value, std::int32_t highest, std::u16string_view failure)
{
    if (value < 0 || value > highest) ThrowSanityFailure(QX_HERE, failure, value);
    return value - 1; // 0, "do not change", becomes -1
}

void PutInt32(std::array<std::uint8_t, ServerSchemeRecord::kSize>& bytes, std::size_t offset, std::int32_t value)
{
    CByteWriter w;
    w.WriteInt32(value);
    std::copy(w.Data().begin(), w.Data().end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

} // namespace

ServerSchemeRecord ServerSchemeRecord::FromWire(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() != kSize && bytes.size() != kShortSize) {
        ThrowSanityFailure(QX_HERE, u"A scheme record of {0:%I64u} bytes is neither {1:%I64u} nor {2:%I64u} bytes long",
                           static_cast<std::uint64_t>(bytes.size()), static_cast<std::uint64_t>(kSize),
                           static_cast<std::uint64_t>(kShortSize));
    }
    ServerSchemeRecord record;
    std::copy(bytes.begin(), bytes.end(), record.Bytes.begin());
    if (bytes.size() == kShortSize) {
        // Enumerations stay 0 ("do not change"). The processor states are copied
        // values, so theirs is -1; the sleep timer, which the short form does not
        // carry, keeps the defaults of a scheme.
        for (std::size_t offset : {kMinProcessor, kMinProcessor + kEnumBattery, kMaxProcessor, kMaxProcessor + kEnumBattery}) {
            PutInt32(record.Bytes, offset, CPowerSchemeValues::DoNotChange);
        }
        const CSleepTimerSettings defaults;
        PutInt32(record.Bytes, kSleepTimerEnabled, defaults.Enabled);
        PutInt32(record.Bytes, kIdleThreshold, defaults.IdleThreshold);
        PutInt32(record.Bytes, kCPUThreshold, defaults.CPUBusyThreshold);
        PutInt32(record.Bytes, kDiskThreshold, defaults.DiskBusyThreshold);
        PutInt32(record.Bytes, kNetworkThreshold, defaults.NetworkBusyThreshold);
    }
    return record;
}

std::int32_t CQuorlanPowerScheme::ConvertWirelessEnum(std::int32_t value)
{
    return Shifted(value, 4, u"Unrecognized Wireless Adapter enum value of {0:%d}.");
}
std::int32_t CQuorlanPowerScheme::ConvertEnabledEnum(std::int32_t value)
{
    return Shifted(value, 2, u"Unrecognized Enabled enum value of {0:%d}.");
}
std::int32_t CQuorlanPowerScheme::ConvertPowerButtonEnum(std::int32_t value)
{
    return Shifted(value, 4, u"Unrecognized Power Button enum value of {0:%d}.");
}
std::int32_t CQuorlanPowerScheme::ConvertPCILinkEnum(std::int32_t value)
{
    return Shifted(value, 3, u"Unrecognized PCI Link State enum value of {0:%d}.");
}
std::int32_t CQuorlanPowerScheme::ConvertSearchIndexingEnum(std::int32_t value)
{
    return Shifted(value, 3, u"Unrecognized Search Indexing Power enum value of {0:%d}.");
}
std::int32_t CQuorlanPowerScheme::ConvertMediaSharingEnum(std::int32_t value)
{
    return Shifted(value, 3, u"Unrecognized When Sharing Media enum value of {0:%d}.");
}
std::int32_t CQuorlanPowerScheme::ConvertSleepButtonEnum(std::int32_t value)
{
    return Shifted(value, 3, u"Unrecognized Sleep Button enum value of {0:%d}.");
}
std::int32_t CQuorlanPowerScheme::ConvertStartMenuEnum(std::int32_t value)
{
    return Shifted(value, 3, u"Unrecognized Start Menu enum value of {0:%d}.");
}

void CQuorlanPowerScheme::SetFromServerRecord(const ServerSchemeRecord& record)
{
    CByteReader r(record.Bytes);
    auto at = [&r](std::size_t offset) {
        r.Seek(offset);
        return r.ReadInt32();
    };

    Id = at(kIdOffset);
    r.Seek(kNameOffset);
    Name = r.ReadTerminatedUtf16(kNameUnits);

    CPowerSchemeValues* blocks[2] = {&PluggedIn, &Batteries};
    for (std::size_t i = 0; i < 2; ++i) {
        CPowerSchemeValues& v = *blocks[i];
        const std::size_t t = i * kTimeoutBattery;
        const std::size_t e = i * kEnumBattery;
        v.StandbyAfter = at(kStandby + t);
        v.MonitorsOffAfter = at(kMonitorsOff + t);
        v.DisksOffAfter = at(kDisksOff + t);
        v.HibernateAfter = at(kHibernate + t);
        v.WirelessAdapter = ConvertWirelessEnum(at(kWireless + e));
        v.USBSelectiveSuspend = ConvertEnabledEnum(at(kUSB + e));
        v.HybridSleep = ConvertEnabledEnum(at(kHybrid + e));
        v.PCIPowerManagement = ConvertPCILinkEnum(at(kPCI + e));
        v.SearchIndexing = ConvertSearchIndexingEnum(at(kSearch + e));
        v.AdaptiveDisplayTimeout = ConvertEnabledEnum(at(kAdaptive + e));
        v.WhenSharingMedia = ConvertMediaSharingEnum(at(kMedia + e));
        v.PowerButtonAction = ConvertPowerButtonEnum(at(kPowerButton + e));
        v.SleepButtonAction = ConvertSleepButtonEnum(at(kSleepButton + e));
        v.LidCloseAction = ConvertPowerButtonEnum(at(kLid + e));
        v.StartMenuPowerButton = ConvertStartMenuEnum(at(kStartMenu + e));
        v.MinimumProcessorState = at(kMinProcessor + e);
        v.MaximumProcessorState = at(kMaxProcessor + e);
    }

    SleepTimer.Enabled = at(kSleepTimerEnabled) != 0 ? 1 : 0;
    SleepTimer.IdleThreshold = at(kIdleThreshold);
    SleepTimer.CPUBusyThreshold = at(kCPUThreshold);
    SleepTimer.DiskBusyThreshold = at(kDiskThreshold);
    SleepTimer.NetworkBusyThreshold = at(kNetworkThreshold);

    Guid = CSchemeGuid::FromBytes(std::span<const std::uint8_t, 16>(record.Bytes.data() + kGuidOffset, 16));
}
