#include "kestrovaqx/config/ConfigurationProvider.h"

#include "kestrovaqx/config/ClientConfigException.h"

void CConfigurationProvider::GetConfig(CClientConfig* /*config*/) { throw CClientConfigException(u"Not implemented"); }
