#include "kestrovaqx/config/RegConfigProvider.h"

#include "kestrovaqx/config/ClientConfigException.h"
#include "kestrovaqx/config/LegacyPolicyReaders.h"
#include "kestrovaqx/config/LegacySettingsReaders.h"

void CRegConfigProvider::GetConfig(CClientConfig* config)
{
    CTraceScope trace(u"CRegConfigProvider::GetConfig");
    if (config == nullptr) throw CClientConfigException(u"Null pConfig argument passed to Getconfig");

    // Each section from its legacy reader, else the legacy defaults (which are not
    // those of a document without the section).
    std::optional<CProfileSettings> profile = ReadProfileSettingsFromRegistry(m_key);
    config->Profile = profile ? std::move(*profile) : CProfileSettings(-1);

    const std::unique_ptr<CMonitorSettings> monitoring = ReadMonitorSettingsFromRegistry(m_key);
    config->Monitoring = monitoring ? *monitoring : CMonitorSettings(-1);

    const std::unique_ptr<CTraceLogSettings> traceLog = ReadTraceLogSettingsFromRegistry(m_key);
    config->TraceLog = traceLog ? *traceLog : CTraceLogSettings(-1);

    std::optional<CAppProtSettings> protection = ReadAppProtSettingsFromRegistry(m_key);
    config->AppProtection = protection ? std::move(*protection) : CAppProtSettings();
}

std::unique_ptr<CClientConfig> CRegConfigProvider::CreateConfig()
{
    auto config = std::make_unique<CClientConfig>();
    GetConfig(config.get());
    return config;
}
