// The server's commands and settings: the proxy's dispatch of them and the
// communication object's handlers. Settings go to the configuration manager with
// the server as their origin, power orders to the state-change manager.
#include <utility>
#include <vector>

#include "common/ErrorReporting.h"
#include "common/SCException.h"
#include "kestrovaqx/communication/ComProxy.h"
#include "kestrovaqx/communication/Kestrova4Communication.h"
#include "kestrovaqx/config/AppProtSettings.h"
#include "kestrovaqx/config/ClientConfig.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "kestrovaqx/config/MonitorSettings.h"
#include "kestrovaqx/config/ProfileSettings.h"
#include "kestrovaqx/statechange/StateChangeMgr.h"
#include "pelluvin/messages/BinaryMsg.h"
#include "pelluvin/messages/ConfigurationMsgs.h"
#include "pelluvin/messages/IdentityMsgs.h"
#include "pelluvin/messages/OneByteMsgs.h"
#include "pelluvin/messages/PowerMsgs.h"
#include "pelluvin/messages/SerializableAppProtSettings.h"
#include "pelluvin/messages/SettingsMsgs.h"
#include "platform/base/WinError.h"

namespace {

constexpr std::int32_t kPolicyAppProtection = 4;

} // namespace

bool CComProxy::DispatchServerCommand(SOCKET sock, CSMsg& msg)
{
    const std::int32_t type = msg.GetType();
    // The message ends here whatever a handler raises; the connection stays.
    try {
        switch (type) {
        case CShutdownMsg::kType: m_communication.OnShutdown(static_cast<CShutdownMsg&>(msg).Order); return true;
        case CSuspendMsg::kType: m_communication.OnSuspend(static_cast<CSuspendMsg&>(msg).Order); return true;
        case CGetUnsentLogsMsg::kType: m_communication.OnGetUnsentLogs(); return true;
        case CSetProfile2Msg::kType: m_communication.OnSetProfile(static_cast<CSetProfile2Msg&>(msg)); return true;
        case CSetMonitorSettingsMsg::kType: {
            // The older record has no hourly detail: daily.
            auto& settings = static_cast<CSetMonitorSettingsMsg&>(msg);
            MonitorSettingsRecord record = settings.Record;
            record.EnableHourlyDetail = 0;
            m_communication.OnSetMonitorSettings(settings.SettingsId, settings.Enabled, record);
            return true;
        }
        case CSetMonitorSettings2Msg::kType: {
            auto& settings = static_cast<CSetMonitorSettings2Msg&>(msg);
            m_communication.OnSetMonitorSettings(settings.SettingsId, settings.Enabled, settings.Record);
            return true;
        }
        case CSetTraceLogSettingsMsg::kType: {
            auto& settings = static_cast<CSetTraceLogSettingsMsg&>(msg);
            m_communication.OnSetTraceLogSettings(settings.SettingsId, settings.Record);
            return true;
        }
        case CEnableMonitorMsg::kType: m_communication.OnEnableMonitor(); return true;
        case CEnableProfileMsg::kType: m_communication.OnEnableProfile(); return true;
        case CSetGroupInfoMsg::kType: {
            const auto& info = static_cast<CSetGroupInfoMsg&>(msg).GetGroupInfo();
            m_communication.OnSetGroupInfo(info[0], info[1], info[2], info[3]);
            return true;
        }
        case CChangeServerMsg::kType:
            m_communication.OnChangeServer(static_cast<CChangeServerMsg&>(msg).GetServerId());
            return true;
        case CGetTraceLogsMsg::kType: m_communication.OnGetTraceLogs(); return true;
        case CClearTraceLogsMsg::kType: m_communication.OnClearTraceLogs(); return true;
        case CSetPolicyMsg::kType: m_communication.OnSetPolicy(static_cast<CSetPolicyMsg&>(msg).Entries); return true;
        case CChangeClientIdMsg::kType:
            m_communication.OnChangeClientId(static_cast<CChangeClientIdMsg&>(msg).GetClientId());
            return true;
        case CConfigureClientMsg::kType: HandleConfigureClientMsg(static_cast<CConfigureClientMsg&>(msg)); return true;
        case CBinaryMsg::kType: HandleBinaryMsg(static_cast<CBinaryMsg&>(msg)); return true;
        case CPingMsg::kType: PingAck(); return true;
        case CPingAckMsg::kType:
        case CStandbyMsg::kType: return true;
        case CClientLoggingMsg::kType: HandleClientLoggingMsg(static_cast<CClientLoggingMsg&>(msg)); return true;
        case CClientConfigurationMsg::kType:
            HandleClientConfigurationMsg(static_cast<CClientConfigurationMsg&>(msg));
            return true;
        default: return false;
        }
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"Failed to handle message type={0:%d} on conn={1:%d}", type, sock);
    } catch (const CSCException& e) {
        Log(qxlog::Error(), u"Failed to handle message type={0:%d} on conn={1:%d}: {2:%s}", type, sock,
            std::u16string_view(e.GetMessage()));
    } catch (const CSException& e) {
        Log(qxlog::Error(), u"Failed to handle message type={0:%d} on conn={1:%d}: {2:%s}", type, sock, e.GetText());
    }
    return true;
}

void CComProxy::HandleConfigureClientMsg(const CConfigureClientMsg& msg)
{
    for (const auto& [name, value] : msg.Values) m_communication.OnConfigureClient(name, value);
}

void CComProxy::HandleBinaryMsg(const CBinaryMsg& msg)
{
    std::int32_t size = 0;
    msg.GetData(size, nullptr);
    if (size <= 0) return;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size));
    msg.GetData(size, buffer.data());
    m_communication.OnBinary(buffer.data(), buffer.size());
}

void CComProxy::HandleClientConfigurationMsg(const CClientConfigurationMsg& msg)
{
    if (RefusedAsTooLarge(msg, u"client configuration message")) return;
    CClientConfig config;
    msg.ParseConfiguration(config);
    m_communication.OnClientConfiguration(config);
}

CStateChangeMgr& CKestrova4Communication::StateChange()
{
    return m_stateChange ? *m_stateChange : CStateChangeMgr::GetInstance();
}

void CKestrova4Communication::OnShutdown(const ShutdownOrder& order)
{
    CTraceScope trace(u"CKestrova4Communication::OnShutdown");
    StateChange().OnServerShutdownCommand(order.Notice, order.Force, order.CountdownMinutes, order.Reboot);
}

void CKestrova4Communication::OnSuspend(const SuspendOrder& order)
{
    CTraceScope trace(u"CKestrova4Communication::OnSuspend");
    StateChange().OnServerSuspendCommand(order.Notice, order.CountdownMinutes);
}

void CKestrova4Communication::OnSetProfile(CSetProfile2Msg& msg)
{
    CTraceScope trace(u"CKestrova4Communication::OnSetProfile");
    CProfileSettings profile(-1);
    try {
        profile.SetId(msg.ProfileId);
        profile.SetDescription(msg.Description);
        profile.SetEnabled(msg.Enforce);
        profile.SetRequirePasswordOnWake(msg.RequirePasswordOnWake);
        profile.SetShowTaskBarIcon(msg.ShowIcon);
        profile.SetAllowCustomScheme(msg.AllowCustomScheme);
        profile.SetTasks(msg.Tasks);
        profile.SetSchemes(msg.GetServerSchemes());
        // The message's short scheme records carry no GUID; without one a scheme
        // cannot be enforced. Derived from the profile and the scheme's name, as
        // for a profile read from a document, so a repeated profile keeps them.
        profile.GenerateSchemeGUIDs();
    } catch (const std::exception& e) {
        LogCaughtException(QX_HERE, &e, u"The server's profile {0:%d} could not be read; the profile is unchanged.",
                           msg.ProfileId);
        return;
    }
    CClientConfigMgr::GetInstance().SetProfileSettings(CClientConfigMgr::OriginServer, profile);
    msg.Tasks.clear();
    msg.Schemes.clear();
}

void CKestrova4Communication::OnSetMonitorSettings(std::int32_t id, bool enabled, const MonitorSettingsRecord& record)
{
    CTraceScope trace(u"CKestrova4Communication::OnSetMonitorSettings");
    const CMonitorSettings settings(id, enabled, record);
    CClientConfigMgr::GetInstance().SetMonitorSettings(CClientConfigMgr::OriginServer, settings);
}

void CKestrova4Communication::OnSetGroupInfo(const std::u16string& first, const std::u16string& second,
                                             const std::u16string& third, const std::u16string& fourth)
{
    CClientConfigMgr::GetInstance().SetGroupInfo(first, second, third, fourth);
}

void CKestrova4Communication::OnChangeServer(const std::u16string& serverId)
{
    CClientConfigMgr::GetInstance().SetServerId(serverId);
}

void CKestrova4Communication::OnSetPolicy(const std::vector<PolicyEntry>& entries)
{
    CTraceScope trace(u"CKestrova4Communication::OnSetPolicy");
    // All entries are read before any is applied, so a broken one leaves the
    // protection as it was.
    std::vector<CAppProtSettings> converted;
    for (const PolicyEntry& entry : entries) {
        if (entry.Kind != kPolicyAppProtection) continue;
        CSerializableAppProtSettings blob;
        try {
            blob.Deserialize(entry.Payload);
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e,
                               u"The application-protection policy {0:%d} could not be read; the protection is unchanged.",
                               entry.SettingsId);
            return;
        }
        converted.push_back(blob.ToAppProtSettings(entry.SettingsId, entry.Enabled != 0));
    }
    for (const CAppProtSettings& settings : converted)
        CClientConfigMgr::GetInstance().SetAppProtSettings(CClientConfigMgr::OriginServer, settings);
}

void CKestrova4Communication::OnChangeClientId(const std::u16string& clientId)
{
    CClientConfigMgr::GetInstance().SetClientId(clientId);
}

void CKestrova4Communication::OnEnableMonitor() { Log(qxlog::Error(), u"The enable monitor message is obsolete."); }

void CKestrova4Communication::OnEnableProfile() { Log(qxlog::Error(), u"The enable profile message is obsolete."); }

void CKestrova4Communication::OnConfigureClient(const std::u16string&, const std::u16string&)
{
    Log(qxlog::Error(), u"The set client config message is obsolete.");
}

HRESULT CKestrova4Communication::OnBinary(const std::uint8_t*, std::size_t) { return E_NOTIMPL; }

void CKestrova4Communication::OnClientConfiguration(const CClientConfig& config)
{
    CTraceScope trace(u"CKestrova4Communication::OnClientConfiguration");
    CClientConfigMgr& manager = CClientConfigMgr::GetInstance();
    for (const auto& [name, text] : config.Scripts) {
        try {
            manager.SaveScript(name, text);
        } catch (const std::exception& e) {
            LogCaughtException(QX_HERE, &e, u"Could not save the script {0:%s} of the server's configuration", name);
        } catch (const CSCException& e) {
            Log(qxlog::Error(), u"Could not save the script {0:%s} of the server's configuration: {1:%s}", name,
                std::u16string_view(e.GetMessage()));
        }
    }
    if (config.AppProtection) manager.SetAppProtSettings(CClientConfigMgr::OriginServer, *config.AppProtection);
    if (config.Profile) manager.SetProfileSettings(CClientConfigMgr::OriginServer, *config.Profile);
}
