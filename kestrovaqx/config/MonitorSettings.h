#pragma once
// What the service measures and when it announces its data to the server.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/WinTypes.h"

class CByteReader;
class CByteWriter;

// The fixed 28-byte little-endian record in which monitoring settings cross the
// server's message and the service's status interface. The Enabled flag travels
// separately; the reserved word at offset 8 is written as 0 and not read.
struct MonitorSettingsRecord {
    static constexpr std::size_t kSize = 28;

    std::int32_t MonitorId = 0;
    std::int32_t SendLogsToServer = 0;
    FILETIME SendLogsTime = 0;
    std::int32_t EnableUserActivity = 0;
    std::int32_t EnableHourlyDetail = 0;

    static MonitorSettingsRecord Read(CByteReader& reader);
    void Write(CByteWriter& writer) const;
    // The older form ends before the hourly-detail flag, which then reads as 0.
    static constexpr std::size_t kShortSize = 24;
    static MonitorSettingsRecord ReadShort(CByteReader& reader);
    void WriteShort(CByteWriter& writer) const;
    static MonitorSettingsRecord FromBytes(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> ToBytes() const;
};

class CMonitorSettings {
public:
    // The settings of a configuration without a monitoring section: enabled,
    // sending daily at 00:01:01.
    CMonitorSettings() = default;
    // Everything off, send time 00:00:00.
    explicit CMonitorSettings(std::int32_t id);
    CMonitorSettings(std::int32_t id, bool enabled, const MonitorSettingsRecord& record);
    CMonitorSettings(const CMonitorSettings&) = default;
    CMonitorSettings& operator=(const CMonitorSettings&) = default;
    virtual ~CMonitorSettings() = default;

    std::int32_t GetId() const noexcept { return m_id; }
    void SetId(std::int32_t id) noexcept { m_id = id; }
    bool IsEnabled() const noexcept { return m_enabled; }
    void SetEnabled(bool enabled) noexcept { m_enabled = enabled; }
    bool GetSendDataToServer() const noexcept { return m_sendDataToServer; }
    void SetSendDataToServer(bool send) noexcept { m_sendDataToServer = send; }
    bool GetCollectUserActivityData() const noexcept { return m_collectUserActivityData; }
    void SetCollectUserActivityData(bool collect) noexcept { m_collectUserActivityData = collect; }
    // True for hourly rollup detail, false for daily.
    bool IsHourlyDetail() const noexcept { return m_hourlyDetail; }
    void SetHourlyDetail(bool hourly) noexcept { m_hourlyDetail = hourly; }
    // Largest random delay in seconds added to the send time.
    std::int32_t GetMaxSendDataOffset() const noexcept { return m_maxSendDataOffset; }
    void SetMaxSendDataOffset(std::int32_t seconds) noexcept { m_maxSendDataOffset = seconds; }

    // The send time as the FILETIME of that time on 1 January 1970.
    FILETIME GetSendDataTime(FILETIME& out) const;
    // Takes the hour, minute and second of the FILETIME.
    void SetSendDataTime(FILETIME time);

    // The latest daily send time before `now` (seconds since 1970 UTC; 0 means the
    // current time), as seconds since 1970 UTC. A send time equal to `now` has not
    // been reached yet. "Yesterday" is the previous calendar day in local time, so
    // the answer holds across daylight-saving changes.
    std::int64_t GetLastSendLogsTime(std::int64_t now = 0) const;

    MonitorSettingsRecord GetRecord(MonitorSettingsRecord& out) const;

private:
    std::int32_t m_id = -1;
    bool m_enabled = true;
    bool m_sendDataToServer = true;
    std::uint8_t m_sendHour = 0;
    std::uint8_t m_sendMinute = 1;
    std::uint8_t m_sendSecond = 1;
    bool m_collectUserActivityData = false;
    bool m_hourlyDetail = false;
    std::int32_t m_maxSendDataOffset = 0;
};
