#pragma once
// One whole client configuration as a document carries it: each section present
// or absent, and the scripts by name. Providers, the parser, the writer and the
// configuration manager hand it to one another.
#include <map>
#include <optional>
#include <string>

#include "kestrovaqx/config/AppProtSettings.h"
#include "kestrovaqx/config/MonitorSettings.h"
#include "kestrovaqx/config/ProfileSettings.h"
#include "kestrovaqx/config/TraceLogSettings.h"
#include "kestrovaqx/config/WakeUpSettings.h"

class CClientConfig {
public:
    // An absent section means the document had none: the settings in force stay.
    std::optional<CAppProtSettings> AppProtection;
    std::optional<CMonitorSettings> Monitoring;
    std::optional<CProfileSettings> Profile;
    std::optional<CTraceLogSettings> TraceLog;
    std::optional<CWakeUpSettings> WakeUp;
    // Script name to script text, in name order (UTF-16 code units).
    std::map<std::u16string, std::u16string> Scripts;

    // Stores the script, replacing one of the same name.
    void SetScript(const std::u16string& name, const std::u16string& text) { Scripts[name] = text; }
};
