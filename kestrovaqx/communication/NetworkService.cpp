#include "kestrovaqx/communication/NetworkService.h"

#include "common/ErrorReporting.h"
#include "kestrovaqx/monitoring/MonitorAndStoreMgr.h"

namespace {

CNetworkService& Instance()
{
    static CNetworkService instance;
    return instance;
}

} // namespace

CNetworkService& CNetworkService::GetInstance()
{
    CNetworkService& instance = Instance();
    if (!instance.m_loaded) ThrowSanityFailure(QX_HERE, u"The network service singleton has not been initialized.");
    return instance;
}

void CNetworkService::InitInstance()
{
    CNetworkService& instance = Instance();
    if (!instance.m_started) instance.Load();
}

CNetworkService::CNetworkService()
    : m_forwarding(std::make_unique<CSForwardingListener>(nullptr)),
      m_communication(std::make_unique<CKestrova4Communication>(*m_forwarding)), m_msgLib(CSMsgLib::GetInstance())
{
}

CNetworkService::~CNetworkService() = default;

void CNetworkService::Load()
{
    CTraceScope trace(u"CNetworkService::Load");
    if (!m_started) {
        try {
            m_msgLib.Startup(&m_factory, m_forwarding.get());
        } catch (const CSException& e) {
            Log(qxlog::Error(), u"Unable to start network service, cannot connect to server, error={0:%s}", e.GetText());
        }
        m_loaded = true;
        m_started = true;
    }
    if (!m_listenersRegistered) {
        m_communication->RegisterSettingsListeners();
        m_listenersRegistered = true;
    }
    CMonitorAndStoreMgr::GetInstance().SetSendLogsReceiver(this);
    m_communication->Init();
}

void CNetworkService::Stop()
{
    CTraceScope trace(u"CNetworkService::Stop");
    CMonitorAndStoreMgr::GetInstance().SetSendLogsReceiver(nullptr);
    m_msgLib.StopEventPump();
    m_communication->SignalStop();
    m_msgLib.Shutdown();
    m_communication->Stop();
    m_started = false;
}

void CNetworkService::OnSleep() { m_msgLib.OnSleep(); }

void CNetworkService::OnWake() { m_msgLib.OnWake(); }

void CNetworkService::OnUserLogin() { m_communication->OnUserLogin(); }

void CNetworkService::OnTimeToSendLogs() { m_communication->OnTimeToSendLogs(); }

HRESULT CNetworkService::GetConnectionInfo(ConnectionInfoRecord* record) const
{
    return m_communication->GetConnectionInfo(record);
}
