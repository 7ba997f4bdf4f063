#pragma once
// A source of one whole client configuration: the legacy registry values of the
// service key, or the local "config*.xml" files of a folder. Providers are made
// for one load; every snapshot they return belongs to the caller.
#include <memory>

#include "kestrovaqx/config/ClientConfig.h"

class CConfigurationProvider {
public:
    CConfigurationProvider() = default;
    CConfigurationProvider(const CConfigurationProvider&) = delete;
    CConfigurationProvider& operator=(const CConfigurationProvider&) = delete;
    virtual ~CConfigurationProvider() = default;

    // Fills the given snapshot. Raises CClientConfigException "Not implemented"
    // unless the provider can.
    virtual void GetConfig(CClientConfig* config);
    // A new snapshot from the source.
    virtual std::unique_ptr<CClientConfig> CreateConfig() = 0;
};
