#include "kestrovaqx/communication/ClientStatus.h"

#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/config/MonitorSettings.h"
#include "kestrovaqx/config/ProfileSettings.h"
#include "kestrovaqx/config/TraceLogSettings.h"
#include "platform/base/WinError.h"

HRESULT FillClientStatus(ClientStatusRecord* record)
{
    if (record == nullptr) return E_POINTER;
    CClientConfigMgr& config = CClientConfigMgr::GetInstance();
    CProfileSettings profile;
    config.GetProfileSettings(profile);
    CMonitorSettings monitor;
    config.GetMonitorSettings(monitor);
    CTraceLogSettings traceLog;
    config.GetTraceLogSettings(traceLog);
    *record = ClientStatusRecord{};
    record->profileId = profile.GetId();
    record->profileEnforced = profile.IsEnabled() ? 1 : 0;
    record->monitorId = monitor.GetId();
    record->monitorEnabled = monitor.IsEnabled() ? 1 : 0;
    record->traceLogId = traceLog.GetId();
    return S_OK;
}
