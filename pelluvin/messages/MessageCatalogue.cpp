#include "pelluvin/messages/MessageCatalogue.h"

#include <new>

#include "pelluvin/messages/BinaryMsg.h"
#include "pelluvin/messages/ClientInfoMsg.h"
#include "pelluvin/messages/ConfigurationMsgs.h"
#include "pelluvin/messages/ConnectMsgs.h"
#include "pelluvin/messages/IdentityMsgs.h"
#include "pelluvin/messages/MonitoringDataMsgs.h"
#include "pelluvin/messages/OneByteMsgs.h"
#include "pelluvin/messages/PowerMsgs.h"
#include "pelluvin/messages/SettingsMsgs.h"
#include "pelluvin/messages/StateTransitionsMsg.h"
#include "pelluvin/messages/VersionMsgs.h"
#include "pelluvin/messages/WOLMsg.h"

namespace {

template <class T>
CSMsg* Make() noexcept
{
    return new (std::nothrow) T();
}

template <class T>
constexpr MessageCatalogueRow Row() noexcept
{
    return {T::kType, &Make<T>};
}

constexpr MessageCatalogueRow kCatalogue[] = {
    Row<CSetProfileMsg>(),
    Row<CShutdownMsg>(),
    Row<CSuspendMsg>(),
    Row<CClientConnectMsg>(),
    Row<CClientStatusMsg>(),
    Row<CRejectConnectMsg>(),
    Row<CClientHasUnsentLogsMsg>(),
    Row<CGetUnsentLogsMsg>(),
    Row<CClientLogsMsg>(),
    Row<CClientConnect2Msg>(),
    Row<CUnknownMsgTypeMsg>(),
    Row<CClientDetailLogsMsg>(),
    Row<CSetProfile2Msg>(),
    Row<CSetMonitorSettingsMsg>(),
    Row<CSetTraceLogSettingsMsg>(),
    Row<CEnableMonitorMsg>(),
    Row<CEnableProfileMsg>(),
    Row<CSetGroupInfoMsg>(),
    Row<CClientConnect3Msg>(),
    Row<CClientUserLoginMsg>(),
    Row<CClientStatus2Msg>(),
    Row<CClientSystemStateDataMsg>(),
    Row<CClientExceptionDataMsg>(),
    Row<CClientUserActivityDataMsg>(),
    Row<CChangeServerMsg>(),
    Row<CGetTraceLogsMsg>(),
    Row<CClearTraceLogsMsg>(),
    Row<CClientTraceLogsMsg>(),
    Row<CClientSSData2Msg>(),
    Row<CSetMonitorSettings2Msg>(),
    Row<CSetPolicyMsg>(),
    Row<CClientConnect4Msg>(),
    Row<CClientStatus3Msg>(),
    Row<CClientVersionMsg>(),
    Row<CServerVersionMsg>(),
    Row<CChangeClientIdMsg>(),
    Row<CConfigureClientMsg>(),
    Row<CBinaryMsg>(),
    Row<CWOLMsg>(),
    Row<CClientInfoMsg>(),
    Row<CPingMsg>(),
    Row<CPingAckMsg>(),
    Row<CStandbyMsg>(),
    Row<CUDPPortMsg>(),
    Row<CRequestWOLStatusMsg>(),
    Row<CClientLoggingMsg>(),
    Row<CClientStateTransitionsMsg>(),
    Row<CCIMInfoRequestMsg>(),
    Row<CCIMInfoResponseMsg>(),
    Row<CSetWakeupConfigMsg>(),
    Row<CWakeupConfigResultMsg>(),
    Row<CClientConfigurationMsg>(),
};

} // namespace

std::span<const MessageCatalogueRow> MessageCatalogue() noexcept { return kCatalogue; }
