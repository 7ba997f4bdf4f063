#include "kestrovaqx/communication/MonitoringUpload.h"

#include <mutex>

#include "kestrovaqx/Store/StateTransitionVisitor.h"
#include "kestrovaqx/communication/Kestrova4Communication.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/config/MonitorSettings.h"
#include "pelluvin/messages/MonitoringDataMsgs.h"
#include "pelluvin/messages/StateTransitionsMsg.h"

void SendRollupBatch(CComProxy& proxy, std::vector<Version4RollupRecord>& batch)
{
    CClientSSData2Msg msg(batch);
    proxy.SendForCaller(msg, u"Sending client system state rollup message to server, conn={0:%d}");
}

void SendUserActivityBatch(CComProxy& proxy, std::vector<Version4UserRecord>& batch)
{
    CClientUserActivityDataMsg msg(batch);
    proxy.SendForCaller(msg, u"Sending client user activity data message to server, conn={0:%d}");
}

void SendExceptionBatch(CComProxy& proxy, std::vector<Version4ExceptionRecord>& batch)
{
    CClientExceptionDataMsg msg(batch);
    proxy.SendForCaller(msg, u"Sending client exception data message to server, conn={0:%d}");
}

void CComProxy::ClientSystemStateTransitions(CClientStateTransitionsMsg& msg)
{
    CTraceScope trace(u"CComProxy::ClientSystemStateTransitions");
    SendForCaller(msg, u"Sending client system state transitions message to server, conn={0:%d}");
}

namespace {

CMonitorSettings CurrentMonitorSettings()
{
    CMonitorSettings settings;
    CClientConfigMgr::GetInstance().GetMonitorSettings(settings);
    return settings;
}

bool SendsUserData(const CMonitorSettings& settings)
{
    return settings.IsEnabled() && settings.GetSendDataToServer() && settings.GetCollectUserActivityData();
}

} // namespace

void CKestrova4Communication::OnGetUnsentLogs()
{
    CTraceScope trace(u"CKestrova4Communication::OnGetUnsentLogs");
    std::lock_guard lock(m_mutex);
    try {
        SendClientExceptionData();
        SendClientSystemStateData();
        SendClientUserActivityData();
        SendClientSystemStateTransitions();
    } catch (const CSException& e) {
        Log(qxlog::Error(), u"Failed while sending monitoring data to server, error={0:%s}", e.GetText());
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Unexpected exception while sending the monitoring data.");
    }
}

void CKestrova4Communication::SendClientExceptionData()
{
    CTraceScope trace(u"CKestrova4Communication::SendClientExceptionData");
    CExceptionToWireVisitor visitor(m_proxy, Store());
    visitor.Batch().SendFromCommitPoint(static_cast<IExceptionVisitor&>(visitor));
}

void CKestrova4Communication::SendClientSystemStateData()
{
    CTraceScope trace(u"CKestrova4Communication::SendClientSystemStateData");
    const CMonitorSettings settings = CurrentMonitorSettings();
    if (!settings.IsEnabled() || !settings.GetSendDataToServer()) {
        Log(qxlog::Info(), u"The monitoring settings specify that we SHOULD NOT send the system state data.");
        return;
    }
    CRollupToWireVisitor visitor(settings.IsHourlyDetail(), m_proxy, Store());
    visitor.Batch().SendFromCommitPoint(static_cast<IEventVisitor&>(visitor));
}

void CKestrova4Communication::SendClientUserActivityData()
{
    CTraceScope trace(u"CKestrova4Communication::SendClientUserActivityData");
    if (!SendsUserData(CurrentMonitorSettings())) {
        Log(qxlog::Info(), u"The monitoring settings specify that we SHOULD NOT send user data");
        return;
    }
    CLegacyUserToWireVisitor visitor(m_proxy, Store());
    visitor.Batch().SendFromCommitPoint(static_cast<IEventVisitor&>(visitor));
}

void CKestrova4Communication::SendClientSystemStateTransitions()
{
    CTraceScope trace(u"CKestrova4Communication::SendClientSystemStateTransitions");
    if (!IsServerVersion5()) {
        Log(qxlog::Warn(), u"Not sending system state transitions since the server is older than version 5.");
        return;
    }
    if (!SendsUserData(CurrentMonitorSettings())) {
        Log(qxlog::Info(), u"The monitoring settings specify that we SHOULD NOT send the state transition data.");
        return;
    }
    CEventStore& store = Store();
    CCommitPoint from = store.LoadCommitPoint(AllNonUserStateCommit);
    CStateTransitionVisitor visitor;
    visitor.Begin(from);
    // Each list opens with the point's own state, which was sent already.
    const std::int32_t known = visitor.GetTransitionCount();
    store.VisitCleanEvents(from, visitor);
    if (visitor.GetTransitionCount() == known) {
        Log(qxlog::Info(), u"There is no system state data to send to the server");
        return;
    }
    CClientStateTransitionsMsg msg;
    for (const auto& list : visitor.GetTransitionLists()) msg.AddList(list);
    if (!m_proxy.IsConnected())
        ThrowSanityFailure(QX_HERE, u"Failed to send the power state transitions because the client is not connected.");
    m_proxy.ClientSystemStateTransitions(msg);
    m_proxy.AwaitAcknowledgement();
    Log(qxlog::Info(), u"Successfully sent the client system states data.");
    store.SaveCommitPointAs(AllNonUserStateCommit, visitor.GetCommitPoint());
}
