#pragma once
// The configuration as earlier releases kept it below the service key: the
// profile and the protection policy as documents in string values, monitoring
// and trace logging as values of their own sub-keys. A section the registry does
// not hold is given with its legacy defaults, so the snapshot always has these
// four sections; it never has wake-up settings or scripts.
#include <memory>

#include "common/QXLog.h"
#include "kestrovaqx/config/ConfigurationProvider.h"
#include "platform/registry/Registry.h"

class CRegConfigProvider : public CConfigurationProvider {
    QX_CLASS_LOGGER("ClientConfig.CRegConfigProvider")

public:
    // The key stays the caller's and must stay open while the provider is used.
    explicit CRegConfigProvider(HKEY serviceKey) : m_key(serviceKey) {}

    // Stores the four sections into the snapshot; a null one raises
    // CClientConfigException. A legacy document that does not parse raises the
    // parser's exception.
    void GetConfig(CClientConfig* config) override;
    std::unique_ptr<CClientConfig> CreateConfig() override;

private:
    HKEY m_key;
};
