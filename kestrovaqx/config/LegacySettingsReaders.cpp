#include "kestrovaqx/config/LegacySettingsReaders.h"

#include <cstdint>

#include "common/LoggerManager.h"
#include "common/QXLog.h"

namespace {

// A number of up to four little-endian bytes, whatever the value's type (a
// shorter value reads as its bytes followed by zeros).
bool ReadNumber(HKEY key, std::u16string_view name, std::int32_t& value)
{
    BYTE data[4] = {0, 0, 0, 0};
    DWORD size = sizeof data;
    if (plat::RegQueryValueEx(key, name, nullptr, data, &size) != ERROR_SUCCESS) return false;
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
                                      (static_cast<std::uint32_t>(data[2]) << 16) |
                                      (static_cast<std::uint32_t>(data[3]) << 24));
    return true;
}

bool ReadFlag(HKEY key, std::u16string_view name)
{
    std::int32_t value = 0;
    return ReadNumber(key, name, value) && value != 0;
}

// A FILETIME of exactly eight bytes; anything else counts as absent.
bool ReadFileTime(HKEY key, std::u16string_view name, FILETIME& value)
{
    BYTE data[8] = {};
    DWORD size = sizeof data;
    if (plat::RegQueryValueEx(key, name, nullptr, data, &size) != ERROR_SUCCESS || size != sizeof data) return false;
    value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | data[i];
    return true;
}

} // namespace

std::unique_ptr<CMonitorSettings> ReadMonitorSettingsFromRegistry(HKEY key)
{
    CTraceScope trace(u"ReadMonitorSettingsFromRegistry");
    plat::RegKey sub;
    if (sub.Open(key, u"MonitorSettings", KEY_READ) != ERROR_SUCCESS) return nullptr;
    std::int32_t id = 0;
    if (!ReadNumber(sub, u"MonitorId", id)) return nullptr;

    auto settings = std::make_unique<CMonitorSettings>(id);
    FILETIME sendTime = 0;
    if (ReadFileTime(sub, u"SendLogsTime", sendTime)) settings->SetSendDataTime(sendTime);
    if (ReadFlag(sub, u"Enabled")) settings->SetEnabled(true);
    if (ReadFlag(sub, u"SendLogsToServer")) settings->SetSendDataToServer(true);
    if (ReadFlag(sub, u"EnableUserActivity")) settings->SetCollectUserActivityData(true);
    if (ReadFlag(sub, u"EnableHourlyDetail")) settings->SetHourlyDetail(true);
    return settings;
}

std::unique_ptr<CTraceLogSettings> ReadTraceLogSettingsFromRegistry(HKEY key)
{
    return ReadTraceLogSettingsFromRegistry(key, CLoggerManager::GetInstance());
}

std::unique_ptr<CTraceLogSettings> ReadTraceLogSettingsFromRegistry(HKEY key, const CLoggerManager& logging)
{
    CTraceScope trace(u"ReadTraceLogSettingsFromRegistry");
    plat::RegKey sub;
    if (sub.Open(key, u"TraceLogSettings", KEY_READ) != ERROR_SUCCESS) return nullptr;
    std::int32_t id = 0;
    if (!ReadNumber(sub, u"TraceLogId", id)) return nullptr;

    auto settings = std::make_unique<CTraceLogSettings>(id);
    std::int32_t level = 0, size = 0, count = 0;
    logging.GetLogSettings(level, size, count);
    settings->SetLevel(level);
    settings->SetLogSizeLimit(size);
    settings->SetLogCountLimit(count);
    return settings;
}
