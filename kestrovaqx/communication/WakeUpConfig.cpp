// The wake-up device configuration the server sends, and the answer it gets.
#include <set>

#include "common/ErrorReporting.h"
#include "kestrovaqx/Store/EventStore.h"
#include "kestrovaqx/Store/ExceptionRecord.h"
#include "kestrovaqx/communication/ComProxy.h"
#include "kestrovaqx/communication/Kestrova4Communication.h"
#include "kestrovaqx/communication/WakeUpExceptionOutputter.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/config/WakeUpDeviceList.h"
#include "kestrovaqx/config/WakeUpSetter.h"
#include "kestrovaqx/sessions/SessionWakeSetting.h"
#include "pelluvin/messages/ConfigurationMsgs.h"

std::int32_t CWakeUpExceptionOutputter::ExceptionCodeFor(WakeUpDeviceState state) noexcept
{
    switch (state) {
    case WakeUpDeviceState::NoneFound: return ExcWakeUpFailed1;
    case WakeUpDeviceState::NotSupported:
    case WakeUpDeviceState::NoMatchingInstance: return ExcWakeUpFailed2;
    default: return ExcWakeUpFailed3;
    }
}

void CWakeUpExceptionOutputter::LogFailure(const CWakeUpDevice& device)
{
    m_store.SaveException(MakeExceptionRecord(ExceptionCodeFor(device.State), u"", device.GetDescriptiveName(128)));
}

void CComProxy::HandleSetWakeupConfigMsg(const CSetWakeupConfigMsg& msg)
{
    CTraceScope trace(u"CComProxy::HandleSetWakeupConfigMsg");
    Log(qxlog::Info(), u"Received a set wakeup config message from the server.");
    if (RefusedAsTooLarge(msg, u"set wakeup config message")) return;
    CWakeUpSettings settings;
    msg.ParseWakeUpSettings(settings);
    m_communication.OnSetWakeupConfig(settings);
}

void CComProxy::WakeupConfigResult(CWakeupConfigResultMsg& msg)
{
    CTraceScope trace(u"CComProxy::WakeupConfigResult");
    std::lock_guard lock(m_sendMutex);
    const SOCKET sock = m_socket.load();
    Log(qxlog::Info(), u"Sending wake result response message to the server, conn={0:%d}", sock);
    m_msgLib.SendMsg(sock, msg);
}

void CKestrova4Communication::OnSetWakeupConfig(const CWakeUpSettings& settings)
{
    CClientConfigMgr::GetInstance().SetWakeUpSettings(CClientConfigMgr::OriginServer, settings);
}

void CKestrova4Communication::OnWakeUpSettingsChange(const CWakeUpSettings& settings)
{
    // The configuration manager calls with its lock held: the run, which waits
    // for WMI and the session agents, goes to the sender thread.
    {
        std::lock_guard lock(m_senderMutex);
        m_pendingWakeUp = settings;
        m_pendingReports |= kWakeUpRun;
    }
    m_senderCv.notify_all();
}

void CKestrova4Communication::ApplyWakeUpSettings(const CWakeUpSettings& settings) noexcept
{
    CTraceScope trace(u"CKestrova4Communication::OnWakeUpSettingsChange");
    try {
        CWakeupConfigResultMsg result;
        result.SetStatusType(CWakeupConfigResultMsg::Error);
        result.SetStatusError(CWakeupConfigResultMsg::UnknownError);
        try {
            CWakeUpDeviceList devices;
            CWakeUpSetter().EnforceConfig(settings, devices);
            if (devices.HasFailures()) {
                static ISessionWakeSetting noAgents;
                ISessionWakeSetting& sessions = m_sessionWake ? *m_sessionWake : noAgents;
                std::set<std::u16string> configured;
                if (SUCCEEDED(sessions.RequestSessionWakeSetting(settings, configured)))
                    devices.ClearSessionSuccesses(configured);
            }
            devices.LogResults();
            CWakeUpExceptionOutputter outputter(Store());
            devices.ReportResults(outputter);
            if (devices.HasFailures()) {
                result.SetStatusType(CWakeupConfigResultMsg::Error);
                result.SetStatusError(CWakeupConfigResultMsg::UnknownError);
            } else {
                result.SetStatusType(CWakeupConfigResultMsg::Success);
                result.SetStatusError(CWakeupConfigResultMsg::NoError);
            }
            result.SetResultText(devices.GetFailureSummary());
        } catch (const CSException& e) {
            m_proxy.ReportError(e, u"Failed to handle the set wakeup config message.");
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"Failed to handle the set wakeup config message.");
        }
        if (!m_proxy.IsConnected()) {
            Log(qxlog::Error(), u"Unable to send Wake Result as client is not connected.");
            return;
        }
        m_proxy.WakeupConfigResult(result);
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Failed to send the wake result to the server.");
    } catch (...) {
        LogCaughtException(QX_HERE, nullptr, u"Failed to send the wake result to the server.");
    }
}
