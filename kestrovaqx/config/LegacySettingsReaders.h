#pragma once
// The legacy registry form of the monitoring and trace-log settings: the sub-keys
// "MonitorSettings" and "TraceLogSettings" of the service key, as earlier releases
// wrote them. The registry configuration provider reads them with the service key
// open. Neither reader raises: a missing key or id gives no settings, a missing
// value leaves its field as the settings' constructor from an id sets it.
#include <memory>

#include "kestrovaqx/config/MonitorSettings.h"
#include "kestrovaqx/config/TraceLogSettings.h"
#include "platform/registry/Registry.h"

class CLoggerManager;

// "MonitorId" (required), "SendLogsTime" (an 8-byte FILETIME whose time of day is
// the send time), and the flags "Enabled", "SendLogsToServer",
// "EnableUserActivity", "EnableHourlyDetail" (set when not 0). The values are read
// as raw little-endian numbers whatever their registry type.
std::unique_ptr<CMonitorSettings> ReadMonitorSettingsFromRegistry(HKEY key);

// "TraceLogId" (required); level, file size and number of files are those that
// the logging manager holds (the process's own unless one is given).
std::unique_ptr<CTraceLogSettings> ReadTraceLogSettingsFromRegistry(HKEY key);
std::unique_ptr<CTraceLogSettings> ReadTraceLogSettingsFromRegistry(HKEY key, const CLoggerManager& logging);
