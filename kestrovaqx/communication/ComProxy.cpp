#include "kestrovaqx/communication/ComProxy.h"

#include "common/ErrorReporting.h"
#include "kestrovaqx/communication/Kestrova4Communication.h"
#include "pelluvin/messages/ClientInfoMsg.h"
#include "pelluvin/messages/CompressedMsg.h"
#include "pelluvin/messages/ConfigurationMsgs.h"
#include "pelluvin/messages/IdentityMsgs.h"
#include "pelluvin/messages/OneByteMsgs.h"
#include "pelluvin/messages/SettingsMsgs.h"
#include "pelluvin/messages/VersionMsgs.h"
#include "pelluvin/messages/WOLMsg.h"
#include "platform/base/Text.h"


bool CComProxy::Connect(const std::u16string& host, std::uint32_t port)
{
    CTraceScope trace(u"CComProxy::Connect");
    const SOCKET sock = m_msgLib.Connect(host, static_cast<std::int32_t>(port));
    m_forwarding.AddListener(sock, this);
    m_socket.store(sock);
    return IsConnected();
}

void CComProxy::Disconnect()
{
    CTraceScope trace(u"CComProxy::Disconnect");
    const SOCKET sock = m_socket.exchange(0);
    if (sock == 0) return;
    m_forwarding.RemoveListener(sock);
    m_msgLib.Disconnect(sock);
    m_communication.StampConnectionTime();
    // However the connection ended, the server can no longer steer the proxy.
    m_communication.SetWOLProxy(false);
    m_communication.OnConnectionEnded();
}

void CComProxy::HandleDisconnect(SOCKET sock)
{
    CTraceScope trace(u"CComProxy::HandleDisconnect");
    Log(qxlog::Debug(), u"CComProxy::HandleDisconnect -> ({0:%d}) start", m_socket.load());
    if (sock != INVALID_SOCKET && sock == m_listenSocket.load()) {
        ForgetListenSocket();
        return;
    }
    SOCKET held = sock;
    if (sock == 0 || !m_socket.compare_exchange_strong(held, 0)) {
        Log(qxlog::Debug(), u"Received redundant disconnect notification for socket=({0:%d})", sock);
        return;
    }
    m_communication.StampConnectionTime();
    m_communication.SetWOLProxy(false);
    m_communication.OnConnectionEnded();
    Log(qxlog::Warn(), u"Client has been disconnected, conn={0:%d}", sock);
    Log(qxlog::Debug(), u"CComProxy::HandleDisconnect ->({0:%d}) end", sock);
}

void CComProxy::HandleMessage(SOCKET sock, CSMsg* msg)
{
    CTraceScope trace(u"CComProxy::HandleMessage");
    if (msg == nullptr) return;
    const std::int32_t type = msg->GetType();
    Log(qxlog::Debug(), u"CComProxy::HandleMessage -> ({0:%d}) start", sock);
    Log(qxlog::Info(), u"Received message type={0:%d} on conn={1:%d}", type, sock);
    const bool fromListener = sock != INVALID_SOCKET && sock == m_listenSocket.load();
    if (fromListener && !IsListenerInput(*msg)) {
        // Anyone on the LAN can send these: not worth more than a debug line.
        Log(qxlog::Debug(), u"Dropped message type={0:%d} from the UDP listener, conn={1:%d}", type, sock);
        return;
    }
    // Otherwise only the held connection is obeyed.
    if (!fromListener && (sock == 0 || sock != m_socket.load())) {
        Log(qxlog::Warn(), u"Received message for unknown conn={0:%d}", sock);
        return;
    }
    switch (type) {
    case CRejectConnectMsg::kType:
        m_communication.OnRejectConnect(static_cast<CRejectConnectMsg*>(msg)->GetReconnectMinutes());
        return;
    case CUnknownMsgTypeMsg::kType: {
        const auto* unknown = static_cast<CUnknownMsgTypeMsg*>(msg);
        const ::ClientVersion& version = unknown->GetServerVersion();
        Log(qxlog::Info(),
            u"Server did not recognize our previous message of type {0:%d}, server version {1:%d}.{2:%d}.{3:%d}.{4:%d} "
            u"is likely not compatible with our client version",
            unknown->GetUnknownType(), version.major, version.minor, version.revision, version.build);
        m_communication.OnServerVersion(version);
        return;
    }
    case CServerVersionMsg::kType: m_communication.OnServerVersion(static_cast<CServerVersionMsg*>(msg)->GetVersion()); return;
    case CCIMInfoRequestMsg::kType: HandleCIMInfoRequestMsg(*static_cast<CCIMInfoRequestMsg*>(msg)); return;
    case CWOLMsg::kType: HandleWOLMsg(sock, *static_cast<CWOLMsg*>(msg)); return;
    case CUDPPortMsg::kType: HandleUDPPortMsg(*static_cast<CUDPPortMsg*>(msg)); return;
    case CRequestWOLStatusMsg::kType:
        // The server's question on the held connection, or the listener's own
        // time-up (the only form taken from the datagram socket).
        ClusteringInProgress();
        return;
    case CSetWakeupConfigMsg::kType: HandleSetWakeupConfigMsg(*static_cast<CSetWakeupConfigMsg*>(msg)); return;
    default: break;
    }
    if (DispatchServerCommand(sock, *msg)) return;
    Log(qxlog::Warn(), u"Received unknown message on conn={0:%d}; closing socket.", sock);
    m_msgLib.Disconnect(sock);
    HandleDisconnect(sock);
}

bool CComProxy::RefusedAsTooLarge(const CCompressedMsg& msg, std::u16string_view what)
{
    if (msg.GetRefusedSize() == 0) return false;
    Log(qxlog::Warn(), u"Refused the server's {0:%s} of {1:%d} bytes: a request holds at most {2:%d} bytes.", what,
        msg.GetRefusedSize(), CCompressedMsg::kMaxRequestUncompressedSize);
    return true;
}

bool CComProxy::Send(CSMsg& msg, std::u16string_view info, std::u16string_view failure)
{
    std::unique_lock lock(m_sendMutex);
    const SOCKET sock = m_socket.load();
    if (!info.empty()) Log(qxlog::Info(), info, sock);
    try {
        m_msgLib.SendMsg(sock, msg);
        return true;
    } catch (const CSException& e) {
        lock.unlock();
        ReportError(e, failure, sock, e.GetText());
        return false;
    }
}

void CComProxy::ClientVersion(const ::ClientVersion& version)
{
    CTraceScope trace(u"CComProxy::ClientVersion");
    CClientVersionMsg msg;
    msg.SetVersion(version);
    Send(msg, u"Sending client version message to server, conn={0:%d}",
         u"Could not send client version message to server, conn={0:%d}, error={1:%s}");
}

void CComProxy::ClientConnect4(CClientConnect4Msg& msg)
{
    CTraceScope trace(u"CComProxy::ClientConnect4");
    Send(msg, u"Sending client connect4 message to server, conn={0:%d}",
         u"Could not send client connect4 message to server, conn={0:%d}, error={1:%s}");
}

void CComProxy::ClientStatus2(const ClientStatusEntry& status)
{
    CTraceScope trace(u"CComProxy::ClientStatus2");
    CClientStatus2Msg msg;
    msg.Kind = status.Kind;
    msg.SettingsId = status.SettingsId;
    msg.Error = status.Error;
    msg.Enabled = status.Enabled != 0;
    Send(msg, u"Sending client status2 message to server, conn={0:%d}",
         u"Could not send client status2 message to server, conn={0:%d}, error={1:%s}");
}

void CComProxy::ClientStatus3(const std::vector<ClientStatusEntry>& statuses)
{
    CTraceScope trace(u"CComProxy::ClientStatus3");
    CClientStatus3Msg msg;
    msg.Statuses = statuses;
    Send(msg, u"Sending client status3 message to server, conn={0:%d}",
         u"Could not send client status3 message to server, conn={0:%d}, error={1:%s}");
}

void CComProxy::ClientInfo(CClientInfoMsg& msg)
{
    CTraceScope trace(u"CComProxy::ClientInfo");
    std::string address;
    if (CSGetLocalAddress(m_socket.load(), &address) == CS_SUCCESS) {
        const std::u16string wide = plat::AnsiToUtf16(address);
        Log(qxlog::Debug(), u"CComProxy::ClientInfo -> tempIP = {0:%s}", wide);
        msg.SetLocalAddress(wide);
    }
    Send(msg, u"Sent client info message to server, conn={0:%d}",
         u"Could not send client info message to server, conn={0:%d}, error={1:%s}");
}

void CComProxy::ClientUserLogin(const std::u16string& user)
{
    CTraceScope trace(u"CComProxy::ClientUserLogin");
    CClientUserLoginMsg msg;
    msg.SetUserName(user);
    Send(msg, u"Sending client user login message to server, conn={0:%d}",
         u"Could not send client user login message to server, conn={0:%d}, error={1:%s}");
}

void CComProxy::ClientHasUnsentLogs()
{
    CTraceScope trace(u"CComProxy::ClientHasUnsentLogs");
    CClientHasUnsentLogsMsg msg;
    Send(msg, u"Sending client has unsent logs message to server, conn={0:%d}",
         u"Could not send client has unsent logs message to server, conn={0:%d}, error={1:%s}");
}

std::int32_t CComProxy::Ping()
{
    CTraceScope trace(u"CComProxy::Ping");
    CPingMsg msg;
    return Send(msg, u"Sending Ping message to server, conn={0:%d}",
                u"Could not send Ping message to server, conn={0:%d}, error={1:%s}")
               ? 0
               : 10;
}

std::int32_t CComProxy::PingAck()
{
    CTraceScope trace(u"CComProxy::PingAck");
    CPingAckMsg msg;
    return Send(msg, u"Sending PingAck message to server, conn={0:%d}",
                u"Could not send PingAck message to server, conn={0:%d}, error={1:%s}")
               ? 0
               : 10;
}

void CComProxy::SendForCaller(CSMsg& msg, std::u16string_view info)
{
    std::lock_guard lock(m_sendMutex);
    const SOCKET sock = m_socket.load();
    Log(qxlog::Info(), info, sock);
    m_msgLib.SendMsg(sock, msg);
}

void CComProxy::AwaitAcknowledgement()
{
    const SOCKET sock = m_socket.load();
    if (sock == 0) throw CSException(CS_NOT_CONNECTED, 0);
    if (const CSRESULT result = CSWaitForAcknowledgement(sock); result != CS_SUCCESS) {
        Log(qxlog::Warn(), u"The server's machine did not acknowledge what was sent on connection {0:%d}, result = {1:%i}",
            sock, static_cast<std::int32_t>(result));
        throw CSException(result, 0);
    }
}
