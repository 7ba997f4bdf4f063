#pragma once
// The client's one server connection: opens and closes it through the message
// library, sends the client's messages one at a time, and takes the messages that
// arrive on the connection it holds.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/PropertyService.h"
#include "common/QXLog.h"
#include "pelluvin/messages/CSException.h"
#include "pelluvin/messages/CSForwardingListener.h"
#include "pelluvin/messages/CSMsgLib.h"
#include "pelluvin/messages/ConnectMsgs.h"
#include "pelluvin/messages/ICSMsgListener.h"

class CBinaryMsg;
class CCIMInfoRequestMsg;
class CClientConfigurationMsg;
class CClientInfoMsg;
class CClientLoggingMsg;
class CClientStateTransitionsMsg;
class CConfigureClientMsg;
class CEventStore;
struct TraceLogFile;
class CKestrova4Communication;
class CSetWakeupConfigMsg;
class CUDPPortMsg;
class CWakeupConfigResultMsg;
class CWOLMsg;

class CComProxy final : public ICSMsgListener {
    QX_CLASS_LOGGER("KestrovaQX.ComProxy")

public:
    CComProxy(CSMsgLib& msgLib, CSForwardingListener& forwarding, CKestrova4Communication& communication) noexcept
        : m_msgLib(msgLib), m_forwarding(forwarding), m_communication(communication)
    {
    }
    CComProxy(const CComProxy&) = delete;
    CComProxy& operator=(const CComProxy&) = delete;

    bool IsConnected() const noexcept { return m_socket.load() != 0; }
    SOCKET GetSocket() const noexcept { return m_socket.load(); }

    // Raises CSException when the connection cannot be opened. A socket held
    // before is not closed: the caller closes an abandoned one first.
    bool Connect(const std::u16string& host, std::uint32_t port);
    void Disconnect();

    // Acts only for the held socket: a notice for another (an abandoned or an
    // already forgotten connection) must not end the current one.
    void HandleDisconnect(SOCKET sock) override;
    void HandleMessage(SOCKET sock, CSMsg* msg) override;

    // Logs the formatted text at warning level and closes the connection; the
    // connection thread then reconnects.
    template <class... A>
    void ReportError(const CSException&, std::u16string_view format, const A&... args)
    {
        Log(qxlog::Warn(), format, args...);
        Disconnect();
    }

    void ClientVersion(const ::ClientVersion& version);
    void ClientConnect4(CClientConnect4Msg& msg);
    void ClientStatus2(const ClientStatusEntry& status);
    void ClientStatus3(const std::vector<ClientStatusEntry>& statuses);
    // Adds the connection's local address to the message.
    void ClientInfo(CClientInfoMsg& msg);
    void ClientUserLogin(const std::u16string& user);
    void ClientHasUnsentLogs();
    // 0, or 10 after a failure.
    std::int32_t Ping();
    std::int32_t PingAck();
    void ClientTraceLogs(std::span<const TraceLogFile> files);
    // Raises CSException when the send fails.
    void ClientSystemStateTransitions(CClientStateTransitionsMsg& msg);
    // Sends without catching: a CSException goes to the caller, which decides
    // what the failure means (the upload keeps its commit point).
    void SendForCaller(CSMsg& msg, std::u16string_view info);
    // Returns once the server's machine has acknowledged every byte sent on the
    // held connection; raises CSException when the connection ends first, or
    // when the server's machine takes nothing more for a few seconds.
    void AwaitAcknowledgement();

    // The server's inventory request (type 51): kept as "LastCIMRequest.xml",
    // answered from WMI (CWMIInterface), the answer kept as "LastCIMResponse.xml"
    // and sent. A request that cannot be read is logged and not answered.
    void HandleCIMInfoRequestMsg(CCIMInfoRequestMsg& msg);
    // A request whose payload was over its cap (and so never inflated): logged,
    // the connection kept. True when it was.
    bool RefusedAsTooLarge(const class CCompressedMsg& msg, std::u16string_view what);
    // A failed send raises CSException to the caller.
    void CIMInfoResponse(const std::u16string& answer);
    // Where the inventory handler keeps its copies and records its errors; null
    // (the default) is the process's property service or event store.
    void SetInventoryEnvironment(const CPropertyService* properties, CEventStore* store) noexcept
    {
        m_inventoryProperties = properties;
        m_inventoryStore = store;
    }
    // Wake-on-LAN. Of the UDP listener's socket only clustering broadcasts and
    // the listener's own time-up are taken (anyone on the LAN can send to it);
    // every other wake-on-LAN order comes from the held connection alone.
    void HandleWOLMsg(SOCKET sock, const CWOLMsg& msg);
    void HandleUDPPortMsg(const CUDPPortMsg& msg);
    void ClusteringInProgress();
    void SetProxyAck();
    void ClusterDiscoverStartAck();
    void ClusterDiscoverReply(const std::u16string& text);
    // The request's names in broadcasts of at most 30 that each fit one datagram.
    void ClusterDiscover(const CWOLMsg& msg);
    // One magic packet for each pair whose MAC text is well formed.
    void WakeClients(const CWOLMsg& msg);
    // The UDP listener's socket registered for this proxy, else INVALID_SOCKET.
    SOCKET GetListenSocket() const noexcept { return m_listenSocket.load(); }
    // Forgets the listener's socket (and its registration).
    void ForgetListenSocket();

    void HandleSetWakeupConfigMsg(const CSetWakeupConfigMsg& msg);
    // Raises CSException when the send fails.
    void WakeupConfigResult(CWakeupConfigResultMsg& msg);

private:
    // Whether a message from the UDP listener's socket may be obeyed.
    static bool IsListenerInput(const CSMsg& msg);
    void StartUdpListening(const CWOLMsg& msg);

    // The server's commands and settings (ServerCommands.cpp, TraceLogs.cpp):
    // false for a type that is not one of them. An exception ends the message,
    // not the connection.
    bool DispatchServerCommand(SOCKET sock, CSMsg& msg);
    void HandleConfigureClientMsg(const CConfigureClientMsg& msg);
    void HandleBinaryMsg(const CBinaryMsg& msg);
    void HandleClientConfigurationMsg(const CClientConfigurationMsg& msg);
    void HandleClientLoggingMsg(const CClientLoggingMsg& msg);

    // One message at a time goes to the transport, which takes one sender per
    // socket. The lock is released before a failure is reported, since
    // reporting disconnects and takes the communication object's lock.
    bool Send(CSMsg& msg, std::u16string_view info, std::u16string_view failure);

    CSMsgLib& m_msgLib;
    CSForwardingListener& m_forwarding;
    CKestrova4Communication& m_communication;
    std::atomic<SOCKET> m_socket{0};
    std::atomic<SOCKET> m_listenSocket{INVALID_SOCKET};
    std::mutex m_sendMutex;
    const CPropertyService* m_inventoryProperties = nullptr;
    CEventStore* m_inventoryStore = nullptr;
};
