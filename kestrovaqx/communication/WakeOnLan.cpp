// The wake-on-LAN proxy and clustering: the orders of the held connection, the
// broadcasts between clients and the magic packets.
#include <algorithm>
#include <array>
#include <vector>

#include "common/ErrorReporting.h"
#include "kestrovaqx/communication/ComProxy.h"
#include "kestrovaqx/communication/Kestrova4Communication.h"
#include "kestrovaqx/config/ClientConfigMgr.h"
#include "pelluvin/messages/MacText.h"
#include "pelluvin/messages/OneByteMsgs.h"
#include "pelluvin/messages/SettingsMsgs.h"
#include "pelluvin/messages/WOLMsg.h"
#include "platform/base/Text.h"

namespace {

// Enough of an outside text for a log line.
constexpr std::size_t kShownUnits = 40;

std::u16string Shown(std::u16string_view text) { return std::u16string(plat::CutToUnits(text, kShownUnits)); }

// The wire size of one more name in a message: its count and its units.
std::size_t NameCost(const std::u16string& name) { return 4 + 2 * name.size(); }

} // namespace

bool CComProxy::IsListenerInput(const CSMsg& msg)
{
    if (msg.GetType() == CWOLMsg::kType)
        return static_cast<const CWOLMsg&>(msg).SubType == CWOLMsg::WOL_CLUSTERINGBROADCAST;
    return msg.GetType() == CRequestWOLStatusMsg::kType && msg.IsListenerTimeUp();
}

void CComProxy::HandleWOLMsg(SOCKET sock, const CWOLMsg& msg)
{
    CTraceScope trace(u"CComProxy::HandleWOLMsg");
    Log(qxlog::Debug(), u"CComProxy::HandleWOLMsg: msgType={0:%d}", msg.SubType);
    UDPLISTENDATA& record = m_communication.UdpListenRecord();
    switch (msg.SubType) {
    case CWOLMsg::WOL_SETPROXY:
        Log(qxlog::Debug(), u"CComProxy::HandleWOLMsg -> Got WOL_SETPROXY");
        m_communication.SetWOLProxy(true);
        SetProxyAck();
        return;
    case CWOLMsg::WOL_STARTCLUSTERING:
        Log(qxlog::Debug(), u"CComProxy::HandleWOLMsg -> Got WOL_STARTCLUSTERING");
        ClusterDiscoverStartAck();
        ClusterDiscover(msg);
        return;
    case CWOLMsg::WOL_CLUSTERINGBROADCAST:
        Log(qxlog::Debug(), u"CComProxy::HandleWOLMsg -> Got WOL_CLUSTERINGBROADCAST");
        if (m_communication.IsOwnAdapterListed(msg.Names)) {
            Log(qxlog::Debug(), u"CComProxy::HandleWOLMsg -> Sending ClusterDiscoveryReply");
            ClusterDiscoverReply(msg.Text);
        }
        return;
    case CWOLMsg::WOL_WAKECLIENTS:
        Log(qxlog::Debug(), u"CComProxy::HandleWOLMsg -> Got WOL_WAKECLIENTS");
        WakeClients(msg);
        return;
    case CWOLMsg::WOL_UNSETPROXY:
        Log(qxlog::Debug(), u"CComProxy::HandleWOLMsg -> Got WOL_UNSETPROXY");
        m_communication.UnsetWOLProxy();
        SetProxyAck();
        return;
    case CWOLMsg::WOL_STARTUDPLISTENING:
        Log(qxlog::Debug(), u"CComProxy::HandleWOLMsg -> Got WOL_STARTUDPLISTENING");
        StartUdpListening(msg);
        return;
    case CWOLMsg::WOL_STOPUDPLISTENING:
        Log(qxlog::Debug(), u"CComProxy::HandleWOLMsg -> Got WOL_STOPUDPLISTENING");
        record.keepRunning = false;
        return;
    case CWOLMsg::WOL_CLUSTERINGINPROGRESSACK:
        Log(qxlog::Debug(), u"CComProxy::HandleWOLMsg -> Got WOL_CLUSTERINGINPROGRESSACK, value={0:%d}", msg.Flag ? 1 : 0);
        record.state = msg.Flag ? UDP_LISTEN_RENEW : UDP_LISTEN_DONE;
        return;
    default: Log(qxlog::Debug(), u"Ignored wake-on-LAN message of sub-type {0:%d} on conn={1:%d}", msg.SubType, sock); return;
    }
}

void CComProxy::StartUdpListening(const CWOLMsg& msg)
{
    UDPLISTENDATA& record = m_communication.UdpListenRecord();
    // The transport ends a listener that runs before it starts the next.
    ForgetListenSocket();
    record.timeUpMsgType = CRequestWOLStatusMsg::kType;
    record.waitSeconds = msg.WaitSeconds;
    record.keepRunning = true;
    if (const CSRESULT result = CSStartUDPListenThread(&record); result != CS_SUCCESS)
        Log(qxlog::Warn(), u"Could not start listening for clustering broadcasts, result={0:%d}", result);
    SOCKET listen = INVALID_SOCKET;
    CSGetClientListenSocket(&listen);
    if (listen == INVALID_SOCKET) return;
    m_forwarding.AddListener(listen, this);
    m_listenSocket.store(listen);
}

void CComProxy::ForgetListenSocket()
{
    const SOCKET listen = m_listenSocket.exchange(INVALID_SOCKET);
    if (listen != INVALID_SOCKET) m_forwarding.RemoveListener(listen);
}

void CComProxy::HandleUDPPortMsg(const CUDPPortMsg& msg)
{
    CTraceScope trace(u"CComProxy::HandleUDPPortMsg");
    const auto port = static_cast<std::uint32_t>(msg.Port);
    const auto low = static_cast<std::uint16_t>(port & 0xFFFF);
    if (port > 0xFFFF) Log(qxlog::Warn(), u"Port number {0:%d} is too large; it will be cast down to {1:%d}", msg.Port, low);
    CSSetUDPPort(low);
}

void CComProxy::ClusteringInProgress()
{
    CTraceScope trace(u"CComProxy::ClusteringInProgress");
    CWOLMsg msg;
    msg.SubType = CWOLMsg::WOL_CLUSTERINGINPROGRESS;
    Send(msg, {}, u"Could not send WOL_CLUSTERINGINPROGRESS message to server, conn={0:%d}, error={1:%s}");
}

void CComProxy::SetProxyAck()
{
    CTraceScope trace(u"CComProxy::SetProxyAck");
    CWOLMsg msg;
    msg.SubType = CWOLMsg::WOL_SETPROXYACK;
    Send(msg, u"Sending setproxy ack message to server, conn={0:%d}",
         u"Could not sendsetproxy ack message to server, conn={0:%d}, error={1:%s}");
}

void CComProxy::ClusterDiscoverStartAck()
{
    CTraceScope trace(u"CComProxy::ClusterDiscoverStartAck");
    CWOLMsg msg;
    msg.SubType = CWOLMsg::WOL_STARTCLUSTERINGACK;
    Send(msg, u"Sending start clustering ack message to server, conn={0:%d}",
         u"Could not start clustering message to server, conn={0:%d}, error={1:%s}");
}

void CComProxy::ClusterDiscoverReply(const std::u16string& text)
{
    CTraceScope trace(u"CComProxy::ClusterDiscoverReply");
    CWOLMsg msg;
    msg.SubType = CWOLMsg::WOL_CLUSTERINGBROADCASTREPLY;
    msg.Text = text;
    Send(msg, u"Sending cluster reply message to server, conn={0:%d}",
         u"Could not send cluster reply message to server, conn={0:%d}, error={1:%s}");
}

void CComProxy::ClusterDiscover(const CWOLMsg& request)
{
    CTraceScope trace(u"CComProxy::ClusterDiscover");
    const WakeOnLanOptions& options = m_communication.GetWakeOnLanOptions();
    const std::uint32_t udpPort = m_communication.GetUDPPort();
    const std::uint16_t port = udpPort != 0 ? static_cast<std::uint16_t>(udpPort) : options.clusteringPort;
    constexpr std::size_t kRoom = kMaxDatagram - kFrameHeaderSize;

    CWOLMsg batch;
    batch.SubType = CWOLMsg::WOL_CLUSTERINGBROADCAST;
    batch.Text = request.Text;
    if (static_cast<std::size_t>(batch.GetSize()) + NameCost(u"") > kRoom) {
        Log(qxlog::Warn(), u"The clustering request's text of {0:%d} characters does not fit a broadcast; sent without it",
            batch.Text.size());
        batch.Text.clear();
    }
    const std::size_t empty = static_cast<std::size_t>(batch.GetSize());
    std::size_t size = empty;
    const auto send = [&]() -> bool {
        Log(qxlog::Info(), u"Sending clustering broadcast message over port {0:%i}", port);
        try {
            m_msgLib.SendUDPMsg(port, options.broadcastAddress.c_str(), batch);
        } catch (const CSException& e) {
            ReportError(e, u"Could not send clustering broadcast message to server, conn={0:%d}, error={1:%s}",
                        m_socket.load(), e.GetText());
            return false;
        }
        batch.Names.clear();
        size = empty;
        return true;
    };
    for (const std::u16string& name : request.Names) {
        if (empty + NameCost(name) > kRoom) {
            Log(qxlog::Warn(), u"A name of {0:%d} characters does not fit a clustering broadcast; left out ({1:%s})",
                name.size(), Shown(name));
            continue;
        }
        if (size + NameCost(name) > kRoom && !send()) return;
        batch.Names.push_back(name);
        size += NameCost(name);
        if (batch.Names.size() == kMaxBroadcastNames && !send()) return;
    }
    if (!batch.Names.empty()) send();
}

void CComProxy::WakeClients(const CWOLMsg& msg)
{
    CTraceScope trace(u"CComProxy::WakeClients");
    const WakeOnLanOptions& options = m_communication.GetWakeOnLanOptions();
    for (const auto& [address, macText] : msg.Addresses) {
        MacBytes mac{};
        if (!ReadMacText(macText, mac)) {
            Log(qxlog::Warn(), u"Skipped waking IP={0:%s}: its MAC text is not six hexadecimal pairs ({1:%s})",
                Shown(address), Shown(macText));
            continue;
        }
        std::array<unsigned char, kMagicPacketSize> packet{};
        std::fill_n(packet.begin(), 6, 0xFF);
        for (std::size_t at = 6; at < packet.size(); at += mac.size()) std::copy(mac.begin(), mac.end(), packet.begin() + at);
        Log(qxlog::Info(), u"Sent wol magic packet to MAC={0:%s}, (IP={1:%s})", macText, Shown(address));
        // What the network makes of a broadcast is not known here either way.
        (void)CSSendUDP(options.magicPacketPort, options.broadcastAddress.c_str(), CWOLMsg::kType,
                        static_cast<std::int32_t>(packet.size()), packet.data());
    }
}

void CKestrova4Communication::SetWOLProxy(bool isProxy) { CClientConfigMgr::GetInstance().SetWOLProxy(isProxy); }

void CKestrova4Communication::UnsetWOLProxy() { CClientConfigMgr::GetInstance().SetWOLProxy(false); }

std::uint32_t CKestrova4Communication::GetUDPPort()
{
    std::lock_guard lock(m_mutex);
    CSGetUDPPort(&m_udpPort);
    return m_udpPort;
}

bool CKestrova4Communication::IsOwnAdapterListed(const std::vector<std::u16string>& names) const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::u16string> own;
    for (const std::u16string& mac : m_adapters.MacNames()) own.push_back(plat::ToUpperCopy(mac));
    return std::any_of(names.begin(), names.end(), [&](const std::u16string& name) {
        // Only a name of a MAC text's length can match; a long one is not copied.
        return name.size() == kMacTextLength && std::find(own.begin(), own.end(), plat::ToUpperCopy(name)) != own.end();
    });
}
